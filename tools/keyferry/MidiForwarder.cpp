/*
 * Receives each MIDI input callback, works out from the framework's stamp when the message really
 * arrived, asks the placement for a receiver sample and sends the message over the receiver link,
 * retrying briefly while the ring is full. The stamp offset is measured once at construction and
 * reused for every message. The forwarded count and the per-reason drop counts are atomics, so
 * other threads can read them.
 */
#include "MidiForwarder.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace keyferry::cli
{

namespace
{
// The coarsest stamps the framework gives are whole milliseconds.
constexpr double stampResolutionNanos = 2.0e6;
constexpr double oldestStampNanos = 1.0e9;

MidiForwarder::DropReason reasonFor (SendResult result)
{
    if (result == SendResult::messageTooLarge)
        return MidiForwarder::tooLarge;
    if (result == SendResult::receiverChanged || result == SendResult::slotNotHeld)
        return MidiForwarder::receiverGone;
    return MidiForwarder::notOneMessage;
}
} // namespace

MidiForwarder::MidiForwarder (ReceiverLink receiverLink, LivePlacement livePlacement, WallClock wallClock)
    : link (std::move (receiverLink)), placement (std::move (livePlacement)), now (wallClock),
      stampOffset (measureStampOffset())
{
}

// The monotonic moment midway between two readings stands for when the millisecond counter was
// read; the counter is scaled from milliseconds to nanoseconds before subtracting.
std::int64_t MidiForwarder::measureStampOffset() noexcept
{
    const auto before = monotonicNanos();
    const auto counter = juce::Time::getMillisecondCounterHiRes();
    const auto after = monotonicNanos();
    return static_cast<std::int64_t> (before + (after - before) / 2)
           - static_cast<std::int64_t> (std::llround (counter * 1.0e6));
}

std::uint64_t MidiForwarder::arrivalNanos (double stampSeconds, std::int64_t stampOffsetNanos,
                                           std::uint64_t callbackNanos) noexcept
{
    const auto callback = static_cast<double> (callbackNanos);
    // E.g. callback at 5,000,000,000 ns, stamp 4.99 s, offset 0: waited is 10 ms, beyond the 2 ms
    // resolution, so the arrival is 4,990,000,000 ns. A wait of 1 ms keeps the callback's moment.
    // The check that waited is at most callback keeps the subtraction from wrapping below zero.
    const auto waited = callback - (stampSeconds * 1.0e9 + static_cast<double> (stampOffsetNanos));
    if (! (waited > stampResolutionNanos && waited <= oldestStampNanos && waited <= callback)) // NaN too
        return callbackNanos;
    return callbackNanos - static_cast<std::uint64_t> (waited);
}

void MidiForwarder::handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message)
{
    const auto callback = now();
    if (message.isMetaEvent() || message.isActiveSense())
        return;

    // Placed once: a message that waits for room in the ring keeps its sample.
    OutgoingMessage outgoing { 0, message.getRawData(), static_cast<std::size_t> (message.getRawDataSize()) };
    // No value here means the message goes as due.
    outgoing.playAt = placement.sampleFor (arrivalNanos (message.getTimeStamp(), stampOffset, callback), callback);

    // A full ring drains within one audio block; live MIDI waits that long at most.
    for (int attempt = 0; attempt < 50; ++attempt)
    {
        const auto result = link.send (outgoing);

        if (result == SendResult::ok)
        {
            forwarded.fetch_add (1);
            return;
        }

        if (result != SendResult::ringFull)
        {
            dropped[reasonFor (result)].fetch_add (1);
            return;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    dropped[ringFull].fetch_add (1);
}

long MidiForwarder::getDropped() const noexcept
{
    long total = 0;
    for (const auto& count : dropped)
        total += count.load();
    return total;
}

juce::String MidiForwarder::describeDrops() const
{
    // Indexed by DropReason, so the order of these words must match the enum's.
    const char* const words[numDropReasons] = { "longer than 256 bytes", "not one complete MIDI message", "ring full",
                                                "receiver released or claimed again" };
    juce::StringArray reasons;
    for (int reason = 0; reason < numDropReasons; ++reason)
        if (const auto count = dropped[reason].load(); count > 0)
            reasons.add (juce::String (count) + " " + words[reason]);

    if (reasons.isEmpty())
        return "dropped none";

    return "dropped " + juce::String (getDropped()) + " (" + reasons.joinIntoString (", ") + ")";
}

} // namespace keyferry::cli
