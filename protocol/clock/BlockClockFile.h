#pragma once

#include "SharedClockTable.h"

#include <protocol/companion/CompanionFile.h>

#include <chrono>
#include <string>

namespace keyferry
{

// One block's clock, as a plain value.
struct BlockClock
{
    std::uint32_t flags = 0;
    std::uint64_t claimId[ClaimIdWords] {};
    std::uint64_t blockStartNanos = 0;
    std::uint64_t sampleCount = 0;
    std::uint32_t blockLength = 0;
    std::uint32_t timeSignature = 0;
    double sampleRate = 0.0;
    double tempo = 0.0;
    double ppqPosition = 0.0;
    std::int64_t hostSamplePosition = 0;
    std::uint64_t lateMessages = 0;
    std::uint64_t droppedMessages = 0;

    bool has (ClockFlag flag) const noexcept { return (flags & flag) != 0; }

    // Whether the claim has published a block: until then its record says nothing of time.
    bool hasBlock() const noexcept { return sampleRate > 0.0; }
};

// The claim identifier as clocks.dat carries it: the first 32 bytes of the slot's id field.
void claimIdWords (const char (&id)[IdFieldSize], std::uint64_t (&words)[ClaimIdWords]) noexcept;

class BlockClockFile;

// The clock slot 'slot' publishes, when it speaks for the claim whose identifier is 'claimId'
// (the slot's id text); false for a record of another claim, one that cannot be read, or no file.
bool readClaimClock (const BlockClockFile& clocks, int slot, const std::string& claimId, BlockClock& clock) noexcept;

// Nanoseconds on CLOCK_MONOTONIC, the clock every process of the machine reads alike (through
// the vDSO on Linux: no system call).
inline std::uint64_t monotonicNanos() noexcept
{
    return static_cast<std::uint64_t> (
        std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Audio thread of the holder: writes the record under its sequence counter. Atomics only.
void publish (BlockClockRecord& record, const BlockClock& clock) noexcept;

// Any thread: a consistent copy of the record, or false when the writer kept changing it.
bool read (const BlockClockRecord& record, BlockClock& clock) noexcept;

// clocks.dat, mapped.
class BlockClockFile
{
public:
    // A receiver creates the file; a peer only opens one that is there.
    bool open (const std::string& path, bool createIfMissing);
    void close() noexcept { file.close(); table = nullptr; }
    bool isOpen() const noexcept { return table != nullptr; }

    SharedClockTable* shared() const noexcept { return table; }

    static std::string pathNextTo (const std::string& tablePath) { return CompanionFile::pathNextTo (tablePath, ClockFileName); }

private:
    CompanionFile file;
    SharedClockTable* table = nullptr;
};

} // namespace keyferry
