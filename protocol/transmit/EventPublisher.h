#pragma once

#include "SharedTransmitterTable.h"

#include <protocol/clock/BlockClockFile.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace keyferry
{

// The holder's side of one transmitter slot: once per block, the block's clock and then every
// event of the block, each on the claim's 64-bit sample count, into the slot's broadcast rings.
// It never waits for a listener and never reads what they do: the work per block is bounded by
// MaxEntriesPerBlock entries and one clock, and is atomic stores only (no allocation, lock or
// system call). What does not fit in a block is counted in the slot's droppedEvents.
class EventPublisher
{
public:
    // Control thread, right after the claim: publishes into 'slot' for the claim 'id', on from
    // the counts the slot holds, with the sample count at 0. stop() ends publishing.
    void start (TransmitterSlot& slot, const char (&id)[IdFieldSize]) noexcept;
    void stop() noexcept { target = nullptr; }
    bool isPublishing() const noexcept { return target != nullptr; }

    // Control thread, between a claim and its first block: moves the claim's sample count on as
    // if that many samples had been processed, so that a long session can be tried at once.
    void advanceCount (std::uint64_t samples) noexcept { sampleCount += samples; }

    // Audio thread. Publishes the block's clock: 'clock' as the host gave it (its claimId and
    // sampleCount are set here) and where the bar it starts in began (with clockBarStartKnown).
    void beginBlock (const BlockClock& clock, double barStart) noexcept;

    // Audio thread, between beginBlock and endBlock, in the block's order: one MIDI event at
    // 'offset' samples into the block (clamped to the block). False when it was dropped: longer
    // than MaxEventSize, empty, or past the block's MaxEntriesPerBlock entries.
    bool add (int offset, const std::uint8_t* bytes, std::size_t size) noexcept;

    // Audio thread. Publishes the block's events to the listeners and counts its samples.
    void endBlock() noexcept;

    std::uint64_t samplesUnderClaim() const noexcept { return sampleCount; }

    // Any thread. Events published and dropped under this claim, for the window.
    std::uint64_t eventsPublished() const noexcept { return published.load (std::memory_order_relaxed); }
    std::uint64_t eventsDropped() const noexcept { return dropped.load (std::memory_order_relaxed); }

private:
    TransmitterSlot* target = nullptr;
    std::uint64_t claimId[ClaimIdWords] {};
    std::uint64_t sampleCount = 0;   // samples processed under the claim before the current block
    std::uint64_t nextEntry = 0;     // the index of the next entry to write
    std::uint64_t nextBlock = 0;     // the index of the next block record
    std::uint64_t currentBlock = 0;  // the block being published
    std::uint32_t blockLength = 0;
    std::uint32_t blockEntries = 0;  // entries written in the current block
    bool inBlock = false;
    std::atomic<std::uint64_t> published { 0 };
    std::atomic<std::uint64_t> dropped { 0 };

    static_assert (std::atomic<std::uint64_t>::is_always_lock_free);
};

} // namespace keyferry
