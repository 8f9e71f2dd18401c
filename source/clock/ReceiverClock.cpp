#include "ReceiverClock.h"

#include "PlayHeadReading.h"

#include <cstring>

namespace keyferry
{

ReceiverClock::ReceiverClock (const juce::File& tableFile)
{
    file.open (tableFile.getSiblingFile (ClockFileName).getFullPathName().toStdString(), true);
}

namespace
{
std::uint64_t bitsOf (double value) noexcept
{
    std::uint64_t bits;
    std::memcpy (&bits, &value, sizeof (bits));
    return bits;
}

// Fields that rarely change are stored only when they do: the readers' copies stay consistent,
// and a block costs fewer stores into the shared page.
template <typename Integer>
void storeIfChanged (std::atomic<Integer>& field, Integer value) noexcept
{
    if (field.load (std::memory_order_acquire) != value)
        field.store (value, std::memory_order_release);
}

// The writer's side of the record's sequence lock.
template <typename Write>
void underSequence (BlockClockRecord& record, Write&& write) noexcept
{
    // A receiver killed between the two stores leaves the count odd: go on from the odd value at
    // or after it, so that every later write still ends even.
    const auto sequence = record.sequence.load (std::memory_order_acquire) | 1u;
    record.sequence.store (sequence, std::memory_order_release);
    write();
    record.sequence.store (sequence + 1, std::memory_order_release);
}
} // namespace

void ReceiverClock::startClaim (int slotIndex, const char (&id)[IdFieldSize]) noexcept
{
    slot = file.isOpen() && slotIndex >= 0 && slotIndex < NumSlots ? slotIndex : -1;
    claimIdWords (id, claimId);
    sampleCount = 0;
    lateMessages = 0;
    droppedMessages = 0;

    // The claim's identifier goes in once; every block's record is then this claim's. Until its
    // first block the record says nothing of time: a previous claim's block start and rate left
    // in it would put a peer's events wherever that claim's samples stood.
    if (slot >= 0)
    {
        auto& record = file.shared()->clocks[slot];
        underSequence (record, [&]
        {
            for (std::size_t i = 0; i < ClaimIdWords; ++i)
                record.claimId[i].store (claimId[i], std::memory_order_release);
            record.sampleCount.store (0, std::memory_order_release);
            record.lateMessages.store (0, std::memory_order_release);
            record.droppedMessages.store (0, std::memory_order_release);
            record.flags.store (0, std::memory_order_release);
            record.blockStartNanos.store (0, std::memory_order_release);
            record.blockLength.store (0, std::memory_order_release);
            record.sampleRate.store (bitsOf (0.0), std::memory_order_release);
        });
    }
}

void ReceiverClock::endClaim() noexcept
{
    slot = -1;
}

void ReceiverClock::publish (std::uint64_t blockStartNanos, int numSamples, double sampleRate, juce::AudioPlayHead* playHead,
                             const DrainOutcome& drained) noexcept
{
    if (slot < 0)
        return;

    lateMessages += drained.late;
    droppedMessages += drained.dropped;
    const auto length = static_cast<std::uint32_t> (juce::jmax (0, numSamples));
    const auto head = readPlayHead (playHead);
    auto& record = file.shared()->clocks[slot];

    underSequence (record, [&]
    {
        const auto flags = std::uint32_t (clockReadsMarkers) | head.flags;

        if ((head.flags & clockTempoKnown) != 0)
            storeIfChanged (record.tempo, bitsOf (head.tempo));
        if ((head.flags & clockPpqKnown) != 0)
            record.ppqPosition.store (bitsOf (head.ppqPosition), std::memory_order_release);
        if ((head.flags & clockTimeSignatureKnown) != 0)
            storeIfChanged (record.timeSignature, head.timeSignature);
        if ((head.flags & clockHostSampleKnown) != 0)
            record.hostSamplePosition.store (head.hostSamplePosition, std::memory_order_release);

        storeIfChanged (record.flags, flags);
        record.blockStartNanos.store (blockStartNanos, std::memory_order_release);
        record.sampleCount.store (sampleCount, std::memory_order_release);
        storeIfChanged (record.blockLength, length);
        storeIfChanged (record.sampleRate, bitsOf (sampleRate));
        storeIfChanged (record.lateMessages, lateMessages);
        storeIfChanged (record.droppedMessages, droppedMessages);
    });

    sampleCount += length;
}

} // namespace keyferry
