#pragma once

#include "LivePlacement.h"

#include <sender/SenderTable.h>

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>

namespace keyferry::cli
{

// Forwards live MIDI from an input into one receiver: each message on the sample its placement
// gives (a constant latency after it arrived), or as due, at the start of the receiver's next
// block. Called on the MIDI input's thread; a send holds the slot's writer lock for microseconds
// and nothing is allocated per message.
class MidiForwarder final : public juce::MidiInputCallback
{
public:
    // Nanoseconds on CLOCK_MONOTONIC; tests give a clock of their own.
    using WallClock = std::uint64_t (*)();

    // Why a message was not forwarded.
    enum DropReason
    {
        tooLarge,       // system exclusive longer than one ring message holds
        notOneMessage,  // not one complete MIDI event
        ringFull,       // the receiver did not make room in time
        receiverGone,   // released or claimed again
        numDropReasons
    };

    // As due without a placement.
    explicit MidiForwarder (ReceiverLink receiverLink, LivePlacement livePlacement = {},
                            WallClock wallClock = monotonicNanos);

    void handleIncomingMidiMessage (juce::MidiInput* source, const juce::MidiMessage& message) override;

    // When a message arrived, on the monotonic clock. The framework stamps what an input delivers
    // in seconds of its millisecond counter, which is 'stampOffsetNanos' behind the monotonic
    // clock; on Linux in whole milliseconds, read just before the callback. Within that
    // resolution of the callback, or where the stamp is no moment of the last second (none, the
    // counter wrapped, another clock), the callback's own moment is the arrival; a stamp further
    // back says the message waited before the callback, and is nearer its arrival.
    static std::uint64_t arrivalNanos (double stampSeconds, std::int64_t stampOffsetNanos,
                                       std::uint64_t callbackNanos) noexcept;

    // The monotonic clock less the framework's millisecond counter, in nanoseconds.
    static std::int64_t measureStampOffset() noexcept;

    bool isTimed() const noexcept { return placement.isTimed(); }

    // Any thread.
    long getForwarded() const noexcept { return forwarded.load(); }
    long getDropped() const noexcept;
    long getDropped (DropReason reason) const noexcept { return dropped[reason].load(); }
    bool receiverChanged() const noexcept { return dropped[receiverGone].load() > 0; }

    // "dropped none", or "dropped 3 (2 longer than 256 bytes, 1 ring full)".
    juce::String describeDrops() const;

private:
    ReceiverLink link;
    LivePlacement placement;
    WallClock now;
    std::int64_t stampOffset;
    std::atomic<long> forwarded { 0 };
    std::atomic<long> dropped[numDropReasons] {};
};

} // namespace keyferry::cli
