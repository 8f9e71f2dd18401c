/*
 * Writes and reads the per-slot clock records of clocks.dat under a sequence counter, maps the
 * file through CompanionFile, and matches a record to a claim. publish makes the counter odd,
 * stores every field, then stores the next even value. read copies the fields between two equal,
 * even loads of the counter, and retries a bounded number of times. Doubles travel as their bit
 * patterns in 64-bit atomics. readClaimClock joins the mapping, read and an id comparison.
 */
#include "BlockClockFile.h"

#include <algorithm>
#include <cstring>

#include <cstring>

namespace keyferry
{
namespace
{
// A writer that keeps rewriting, or one that died while the count was odd, makes read give up
// after this many tries instead of spinning.
constexpr int maxReadAttempts = 1000;

// memcpy moves a double's bits into an integer and back, since the record's atomics hold integers.
std::uint64_t bitsOf (double value) noexcept
{
    std::uint64_t bits;
    std::memcpy (&bits, &value, sizeof (bits));
    return bits;
}

double doubleOf (std::uint64_t bits) noexcept
{
    double value;
    std::memcpy (&value, &bits, sizeof (value));
    return value;
}
} // namespace

void claimIdWords (const char (&id)[IdFieldSize], std::uint64_t (&words)[ClaimIdWords]) noexcept
{
    // Copies sizeof (words), 32 bytes, of the field into four words in the machine's byte order.
    std::memcpy (words, id, sizeof (words));
}

void publish (BlockClockRecord& record, const BlockClock& clock) noexcept
{
    // A writer killed between its two stores leaves the count odd: go on from the odd value at
    // or after it, so that every later write still ends even.
    const auto sequence = record.sequence.load (std::memory_order_acquire) | 1u;
    // For example, 4 becomes 5 here and 6 at the end; a writer killed at 5 leaves 5, and the next
    // writer keeps 5 and ends at 6.
    record.sequence.store (sequence, std::memory_order_release);

    record.flags.store (clock.flags, std::memory_order_release);
    for (std::size_t i = 0; i < ClaimIdWords; ++i)
        record.claimId[i].store (clock.claimId[i], std::memory_order_release);
    record.blockStartNanos.store (clock.blockStartNanos, std::memory_order_release);
    record.sampleCount.store (clock.sampleCount, std::memory_order_release);
    record.blockLength.store (clock.blockLength, std::memory_order_release);
    record.timeSignature.store (clock.timeSignature, std::memory_order_release);
    record.sampleRate.store (bitsOf (clock.sampleRate), std::memory_order_release);
    record.tempo.store (bitsOf (clock.tempo), std::memory_order_release);
    record.ppqPosition.store (bitsOf (clock.ppqPosition), std::memory_order_release);
    record.hostSamplePosition.store (clock.hostSamplePosition, std::memory_order_release);
    record.lateMessages.store (clock.lateMessages, std::memory_order_release);
    record.droppedMessages.store (clock.droppedMessages, std::memory_order_release);

    // Readers compare this even value with their first load to tell that no write overlapped their
    // copy.
    record.sequence.store (sequence + 1, std::memory_order_release);
}

bool read (const BlockClockRecord& record, BlockClock& clock) noexcept
{
    for (int attempt = 0; attempt < maxReadAttempts; ++attempt)
    {
        const auto before = record.sequence.load (std::memory_order_acquire);
        // Odd: a write is under way, so the fields are not read.
        if ((before & 1u) != 0)
            continue;

        clock.flags = record.flags.load (std::memory_order_acquire);
        for (std::size_t i = 0; i < ClaimIdWords; ++i)
            clock.claimId[i] = record.claimId[i].load (std::memory_order_acquire);
        clock.blockStartNanos = record.blockStartNanos.load (std::memory_order_acquire);
        clock.sampleCount = record.sampleCount.load (std::memory_order_acquire);
        clock.blockLength = record.blockLength.load (std::memory_order_acquire);
        clock.timeSignature = record.timeSignature.load (std::memory_order_acquire);
        clock.sampleRate = doubleOf (record.sampleRate.load (std::memory_order_acquire));
        clock.tempo = doubleOf (record.tempo.load (std::memory_order_acquire));
        clock.ppqPosition = doubleOf (record.ppqPosition.load (std::memory_order_acquire));
        clock.hostSamplePosition = record.hostSamplePosition.load (std::memory_order_acquire);
        clock.lateMessages = record.lateMessages.load (std::memory_order_acquire);
        clock.droppedMessages = record.droppedMessages.load (std::memory_order_acquire);

        // An unchanged even count means no write began during the copy.
        if (record.sequence.load (std::memory_order_acquire) == before)
            return before != 0; // 0: never written
    }
    return false;
}

bool BlockClockFile::open (const std::string& path, bool createIfMissing)
{
    // Cleared first, so a failed open leaves isOpen false even after an earlier success.
    table = nullptr;
    // CompanionFile checks the header's magic, version and record size against these, and maps
    // ClockFileSize bytes.
    const CompanionFile::Layout layout { ClockFileMagic, ClockFileVersion, sizeof (BlockClockRecord), ClockFileSize };
    if (file.open (path, layout, createIfMissing))
        table = static_cast<SharedClockTable*> (file.data());
    return table != nullptr;
}

bool readClaimClock (const BlockClockFile& clocks, int slot, const std::string& claimId, BlockClock& clock) noexcept
{
    if (! clocks.isOpen() || slot < 0 || slot >= NumSlots || ! read (clocks.shared()->clocks[slot], clock))
        return false;

    char field[IdFieldSize] {};
    // The id is cut to IdFieldSize - 1 bytes and zero-padded, so that it compares with the slot's
    // id field.
    std::memcpy (field, claimId.data(), std::min (claimId.size(), sizeof (field) - 1));
    std::uint64_t claim[ClaimIdWords];
    claimIdWords (field, claim);
    // A record of another claim fails this check, but 'clock' has already been overwritten with
    // its fields.
    return std::equal (std::begin (claim), std::end (claim), std::begin (clock.claimId));
}

} // namespace keyferry
