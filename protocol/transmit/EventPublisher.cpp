/*
 * Publishes one claim's block clocks and MIDI events into a transmitter slot's broadcast rings.
 * start binds the publisher to a slot and takes up the slot's running counts. Each audio block
 * then runs beginBlock, which writes the stamped clock, then add for each event, which splits it
 * into entries, then endBlock, which publishes them with one store of eventsWritten. add and
 * endBlock do nothing outside that bracket.
 */
#include "EventPublisher.h"

#include "TransmitterRecords.h"

#include <algorithm>
#include <cstring>

namespace keyferry
{

void EventPublisher::start (TransmitterSlot& slot, const char (&id)[IdFieldSize]) noexcept
{
    claimIdWords (id, claimId);
    sampleCount = 0;
    // Indices go on from the slot's counters, so listeners never see a count go back across
    // claims.
    nextEntry = slot.counters.eventsWritten.load (std::memory_order_acquire);
    nextBlock = slot.counters.blocksWritten.load (std::memory_order_acquire);
    blockEntries = 0;
    inBlock = false;
    published.store (0, std::memory_order_relaxed);
    dropped.store (0, std::memory_order_relaxed);
    target = &slot;
}

void EventPublisher::beginBlock (const BlockClock& clock, double barStart) noexcept
{
    if (target == nullptr)
        return;

    BlockClock stamped = clock;
    std::copy (std::begin (claimId), std::end (claimId), std::begin (stamped.claimId));
    stamped.sampleCount = sampleCount;
    stamped.flags &= ~std::uint32_t (clockReadsMarkers);
    stamped.lateMessages = 0;
    stamped.droppedMessages = 0;

    currentBlock = nextBlock++;
    blockLength = clock.blockLength;
    blockEntries = 0;
    inBlock = true;

    writeBlock (*target, currentBlock, stamped, barStart);
    // Stored with release after the record, so a reader that sees the new count finds the block
    // written.
    target->counters.blocksWritten.store (nextBlock, std::memory_order_release);
}

bool EventPublisher::add (int offset, const std::uint8_t* bytes, std::size_t size) noexcept
{
    if (target == nullptr || ! inBlock)
        return false;

    // Rounds up: 32 bytes take one entry, 33 take two; size 0 gives 0 but is dropped just below.
    const auto entries = (size + EventInlineBytes - 1) / EventInlineBytes;

    if (size == 0 || bytes == nullptr || size > MaxEventSize || blockEntries + entries > MaxEntriesPerBlock)
    {
        // Only this thread writes dropped, so a plain load and store is enough.
        dropped.store (dropped.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        target->counters.droppedEvents.store (dropped.load (std::memory_order_relaxed), std::memory_order_release);
        return false;
    }

    // For example, with blockLength 512 an offset of 600 becomes 511 and -5 becomes 0; an empty
    // block puts everything at 0.
    const auto lastSample = blockLength > 0 ? static_cast<std::int64_t> (blockLength) - 1 : 0;
    const auto inBlockOffset = std::clamp (static_cast<std::int64_t> (offset), std::int64_t (0), lastSample);

    EventEntry entry;
    entry.position = sampleCount + static_cast<std::uint64_t> (inBlockOffset);
    entry.block = currentBlock;
    entry.eventSize = static_cast<std::uint32_t> (size);

    for (std::size_t piece = 0; piece < entries; ++piece)
    {
        const auto start = piece * EventInlineBytes;
        const auto length = std::min<std::size_t> (EventInlineBytes, size - start);
        entry.size = static_cast<std::uint16_t> (length);
        entry.flags = static_cast<std::uint16_t> ((piece == 0 ? eventFirst : 0) | (piece + 1 == entries ? eventLast : 0));
        // Zeroing first keeps a short last piece from carrying bytes of the piece before it.
        std::memset (entry.data, 0, sizeof (entry.data));
        std::memcpy (entry.data, bytes + start, length);
        writeEntry (*target, nextEntry++, entry);
    }

    blockEntries += static_cast<std::uint32_t> (entries);
    published.store (published.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    return true;
}

void EventPublisher::endBlock() noexcept
{
    if (target == nullptr || ! inBlock)
        return;

    // A block without entries leaves eventsWritten untouched; listeners see entries only from this
    // store.
    if (blockEntries > 0)
        target->counters.eventsWritten.store (nextEntry, std::memory_order_release);

    sampleCount += blockLength;
    inBlock = false;
}

} // namespace keyferry
