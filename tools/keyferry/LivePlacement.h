#pragma once

#include <protocol/clock/BlockClockFile.h>

#include <cstdint>
#include <optional>
#include <string>

namespace keyferry::cli
{

// Where live messages play in a receiver: each a constant latency after it arrived, on the
// receiver's own sample count, so that every message lands the same time after it came in,
// whatever moment of the receiver's block it came in at. Sent as it comes instead, a message
// plays at the start of the receiver's next block: anywhere from nothing to a whole block late.
//
// A moment goes to a sample through the receiver's latest block clock: sampleCount + (moment -
// blockStartNanos) x sampleRate / 1e9. For a message not to come out late, the latency must cover
// the rest of the block in which it arrived (at most one block) and the wander of the host's
// callbacks: defaultLatencySeconds().
class LivePlacement
{
public:
    // As due: every message at the start of the receiver's next block.
    LivePlacement() = default;

    // Timed, through the clock that 'clocks' holds for slot 'slot' under claim 'claimId' (the
    // slot's id). 'latencySeconds' is clamped to 0 ... maxLatencySeconds.
    LivePlacement (const BlockClockFile& clocks, int slot, std::string claimId, double latencySeconds);

    // The clock of that claim where timed placement can go by it: a block published by a receiver
    // that reads markers, at a rate a host could run at. Any thread.
    static bool readTimedClock (const BlockClockFile& clocks, int slot, const std::string& claimId,
                                BlockClock& clock) noexcept;

    // One block of the clock's, and a margin for the host's callbacks and this process's wake-up.
    static double defaultLatencySeconds (const BlockClock& clock) noexcept;

    // "12.7 ms (one block of 512 at 48000 Hz + 2 ms)".
    static std::string describeDefaultLatency (const BlockClock& clock);

    static constexpr double marginSeconds = 0.002;

    // The receiver drops what is due further ahead than a minute; live input waits far less.
    static constexpr double maxLatencySeconds = 60.0;

    // How long after its latest block a host counts as stopped: messages then play at the start
    // of its next block, whenever that comes, rather than where its clock would have been.
    static constexpr std::uint64_t stalledAfterNanos = 100'000'000;

    bool isTimed() const noexcept { return clocks != nullptr; }
    double latencySeconds() const noexcept { return static_cast<double> (latencyNanos) / 1.0e9; }

    // The MIDI input's thread (one thread at a time): the receiver sample on which a message that
    // arrived at 'arrivalNanos' plays, 'nowNanos' being the moment of asking (both monotonic);
    // none where it goes as due. Never before a sample it gave earlier, so that messages play in
    // the order they came. No allocation, no system call.
    std::optional<std::uint64_t> sampleFor (std::uint64_t arrivalNanos, std::uint64_t nowNanos) noexcept;

private:
    const BlockClockFile* clocks = nullptr;
    int slot = -1;
    std::string claimId;
    std::uint64_t latencyNanos = 0;
    std::uint64_t lastSample = 0;
};

} // namespace keyferry::cli
