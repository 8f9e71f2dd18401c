#pragma once

#include <protocol/clock/BlockClockFile.h>

#include <table/RingReader.h>

#include <juce_audio_basics/juce_audio_basics.h>

namespace keyferry
{

// The receiver's block clock: once per block, the holder of a slot publishes into clocks.dat
// where the block sits (its start on CLOCK_MONOTONIC, the samples processed under the claim
// before it, its length, the sample rate) and what the host's play head says, so that peers can
// place messages on exact samples. Its sample count is the one play-at markers name.
class ReceiverClock
{
public:
    // Message thread. Maps clocks.dat next to the table file; without it nothing is published
    // and no peer can ask for timed delivery.
    explicit ReceiverClock (const juce::File& tableFile);

    // Control thread, right after a claim: the records now speak for this claim, and its sample
    // count starts at 0. endClaim stops publishing.
    void startClaim (int slotIndex, const char (&id)[IdFieldSize]) noexcept;
    void endClaim() noexcept;

    // Control thread, between a claim and its first block: moves the claim's sample count on as
    // if that many samples had been processed, so that a long session can be tried at once.
    void advanceCount (std::uint64_t samples) noexcept { sampleCount += samples; }

    // Audio thread, once per block: publishes the block that began at 'blockStartNanos' and
    // counts its samples, with what the block's drain counted of timed messages. Atomics and
    // the play head's answer only: no lock, no system call.
    void publish (std::uint64_t blockStartNanos, int numSamples, double sampleRate, juce::AudioPlayHead* playHead,
                  const DrainOutcome& drained) noexcept;

    std::uint64_t samplesUnderClaim() const noexcept { return sampleCount; }

private:
    BlockClockFile file;
    int slot = -1;
    std::uint64_t claimId[ClaimIdWords] {};
    std::uint64_t sampleCount = 0;
    std::uint64_t lateMessages = 0;
    std::uint64_t droppedMessages = 0;

    JUCE_DECLARE_NON_COPYABLE (ReceiverClock)
};

} // namespace keyferry
