/*
 * Reads and writes the records of one transmitter slot in shared memory using only atomic word
 * loads and stores, so readers never block the writer. The claim is guarded by a sequence count
 * that is odd while it is being written and even once it is done. A reader retries until it sees
 * the same even count both before and after its copy. Each event and block record carries a stamp
 * instead: BusyStamp while it is being written, then index + 1. A reader accepts a record only
 * when the stamp equals index + 1 both before and after copying it.
 */
#include "TransmitterRecords.h"

#include <cstring>

namespace keyferry
{
namespace
{
// Bounds the retries so that readClaim gives up with false behind a writer that never finishes,
// rather than spinning forever.
constexpr int maxReadAttempts = 1000;

template <std::size_t numWords, std::size_t numBytes>
void storeWords (std::atomic<std::uint64_t> (&words)[numWords], const char (&bytes)[numBytes]) noexcept
{
    // The byte field must split exactly into 8-byte words. Each word is moved with memcpy, so the
    // char array is never read through a wider type.
    static_assert (numWords * 8 == numBytes);
    for (std::size_t i = 0; i < numWords; ++i)
    {
        std::uint64_t word;
        std::memcpy (&word, bytes + i * 8, 8);
        words[i].store (word, std::memory_order_release);
    }
}

template <std::size_t numWords>
void loadWords (const std::atomic<std::uint64_t> (&words)[numWords], void* bytes) noexcept
{
    for (std::size_t i = 0; i < numWords; ++i)
    {
        const auto word = words[i].load (std::memory_order_acquire);
        std::memcpy (static_cast<char*> (bytes) + i * 8, &word, 8);
    }
}

double doubleOf (std::uint64_t bits) noexcept
{
    double value;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}

std::uint64_t bitsOf (double value) noexcept
{
    std::uint64_t bits;
    std::memcpy (&bits, &value, sizeof (bits));
    return bits;
}
} // namespace

bool readClaim (const TransmitterClaim& claim, TransmitterClaimCopy& copy) noexcept
{
    for (int attempt = 0; attempt < maxReadAttempts; ++attempt)
    {
        const auto before = claim.sequence.load (std::memory_order_acquire);
        // An odd count means a write is under way, so this attempt is skipped. It still counts
        // toward maxReadAttempts.
        if ((before & 1u) != 0)
            continue;

        copy.held = claim.active.load (std::memory_order_acquire) != 0;
        loadWords (claim.id, copy.id);
        loadWords (claim.name, copy.name);
        copy.firstEvent = claim.firstEvent.load (std::memory_order_acquire);
        copy.firstBlock = claim.firstBlock.load (std::memory_order_acquire);

        // An unchanged even count means no write began or ended during the copy, so every field
        // belongs to one claim.
        if (claim.sequence.load (std::memory_order_acquire) == before)
        {
            // The file's texts need not end inside their fields; ours do.
            copy.id[IdFieldSize - 1] = 0;
            copy.name[NameFieldSize - 1] = 0;
            return true;
        }
    }
    // All 1000 attempts saw an odd count or a changed count.
    return false;
}

void writeClaim (TransmitterClaim& claim, const char (&id)[IdFieldSize], const char* name, std::uint64_t firstEvent,
                 std::uint64_t firstBlock) noexcept
{
    // A claimer killed in the middle of its claim may have left the count odd: go on from the
    // odd value at or after it, so that readers see this write as one.
    const auto sequence = claim.sequence.load (std::memory_order_acquire) | 1u;
    // Storing the odd value before any field lets readers see the whole write as under way. For
    // example, a count of 4 becomes 5 here and 6 at the end. A count of 7 left behind by a killed
    // claimer stays 7 here and becomes 8 at the end.
    claim.sequence.store (sequence, std::memory_order_release);

    char nameField[NameFieldSize] {};
    // The field starts zeroed and at most NameFieldSize - 1 bytes are copied, so a longer name is
    // cut and the stored field always ends with a zero byte.
    std::strncpy (nameField, name, NameFieldSize - 1);
    storeWords (claim.id, id);
    storeWords (claim.name, nameField);
    claim.firstEvent.store (firstEvent, std::memory_order_release);
    claim.firstBlock.store (firstBlock, std::memory_order_release);

    claim.sequence.store (sequence + 1, std::memory_order_release);
}

void writeEntry (TransmitterSlot& slot, std::uint64_t index, const EventEntry& entry) noexcept
{
    // Index i and index i + EventCapacity share one record, so a later write replaces an earlier
    // one; the stamp tells which index the record holds.
    auto& record = slot.events[index % EventCapacity];
    // The busy stamp goes first, so a reader that catches the fields half written fails its stamp
    // check.
    record.stamp.store (BusyStamp, std::memory_order_release);

    record.position.store (entry.position, std::memory_order_release);
    record.block.store (entry.block, std::memory_order_release);
    record.size.store (entry.size, std::memory_order_release);
    record.flags.store (entry.flags, std::memory_order_release);
    record.eventSize.store (entry.eventSize, std::memory_order_release);
    for (std::size_t i = 0; i < EventInlineBytes / 8; ++i)
    {
        std::uint64_t word;
        std::memcpy (&word, entry.data + i * 8, 8);
        record.data[i].store (word, std::memory_order_release);
    }

    // The stamp is index + 1 rather than index, so a zeroed record (stamp 0) never passes for
    // entry 0.
    record.stamp.store (index + 1, std::memory_order_release);
}

bool readEntry (const TransmitterSlot& slot, std::uint64_t index, EventEntry& entry) noexcept
{
    const auto& record = slot.events[index % EventCapacity];
    const auto stamp = index + 1;

    // A stamp that differs means the entry was overwritten by a later lap, is being written, or
    // was never written.
    if (record.stamp.load (std::memory_order_acquire) != stamp)
        return false;

    entry.position = record.position.load (std::memory_order_acquire);
    entry.block = record.block.load (std::memory_order_acquire);
    entry.size = record.size.load (std::memory_order_acquire);
    entry.flags = record.flags.load (std::memory_order_acquire);
    entry.eventSize = record.eventSize.load (std::memory_order_acquire);
    loadWords (record.data, entry.data);

    // The acquire loads above keep this one after them: a payload word of a later write brings
    // the busy stamp that write began with, or a later one.
    if (record.stamp.load (std::memory_order_acquire) != stamp)
        return false;

    // Even a whole copy is rejected when its sizes or flags cannot occur: size must be 1 to
    // EventInlineBytes and at most eventSize, eventSize must be 1 to MaxEventSize, and only
    // eventFirst and eventLast may be set. This way damaged bytes read as a missing entry.
    return entry.size >= 1 && entry.size <= EventInlineBytes && entry.eventSize >= 1 && entry.eventSize <= MaxEventSize
           && entry.size <= entry.eventSize && (entry.flags & ~std::uint16_t (eventFirst | eventLast)) == 0;
}

void writeBlock (TransmitterSlot& slot, std::uint64_t index, const BlockClock& clock, double barStart) noexcept
{
    auto& record = slot.blocks[index % BlockCapacity];
    // As in writeEntry, the busy stamp comes first and index + 1 comes last, so readers reject a
    // half-written block.
    record.stamp.store (BusyStamp, std::memory_order_release);
    record.barStart.store (bitsOf (barStart), std::memory_order_release);
    publish (record.clock, clock);
    record.stamp.store (index + 1, std::memory_order_release);
}

bool readBlock (const TransmitterSlot& slot, std::uint64_t index, BlockClock& clock, double& barStart) noexcept
{
    const auto& record = slot.blocks[index % BlockCapacity];
    const auto stamp = index + 1;

    if (record.stamp.load (std::memory_order_acquire) != stamp)
        return false;

    const auto bar = record.barStart.load (std::memory_order_acquire);
    // read reports whether the clock copy is whole; that result is checked together with the
    // second stamp load below.
    const auto whole = read (record.clock, clock);

    if (record.stamp.load (std::memory_order_acquire) != stamp || ! whole)
        return false;

    // The bits become a double only after both checks pass, so a torn value is never returned.
    barStart = doubleOf (bar);
    return true;
}

void claimIdWordsOf (const TransmitterClaimCopy& claim, std::uint64_t (&words)[ClaimIdWords]) noexcept
{
    claimIdWords (claim.id, words);
}

} // namespace keyferry
