/*
 * Turns the moment a live message arrived into a receiver sample. The constructor fixes a clamped
 * latency, and readTimedClock accepts a block clock only when it is usable. sampleFor maps arrival
 * plus latency through that clock, falling back to one block ahead when the host has stalled. The
 * static helpers size and describe a default latency from the same clock, and lastSample keeps
 * answers from going backwards across calls.
 */
#include "LivePlacement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace keyferry::cli
{
namespace
{
constexpr double nanosPerSecond = 1.0e9;

// Rates no host runs at make a clock that cannot be gone by (clocks.dat is anyone's to write).
constexpr double lowestRate = 1000.0;
// A clock rate outside this range makes readTimedClock fail, so placement goes as due.
constexpr double highestRate = 1.0e7;
} // namespace

// NaN or infinity becomes 0 before clamping. E.g. 0.0127 s becomes 12,700,000 ns, and the 60 s
// ceiling keeps the product well inside 64 bits.
LivePlacement::LivePlacement (const BlockClockFile& clockFile, int slotIndex, std::string id, double latencySeconds)
    : clocks (&clockFile), slot (slotIndex), claimId (std::move (id)),
      latencyNanos (static_cast<std::uint64_t> (
          std::clamp (std::isfinite (latencySeconds) ? latencySeconds : 0.0, 0.0, maxLatencySeconds) * nanosPerSecond))
{
}

bool LivePlacement::readTimedClock (const BlockClockFile& clockFile, int slotIndex, const std::string& id,
                                    BlockClock& clock) noexcept
{
    return readClaimClock (clockFile, slotIndex, id, clock) && clock.hasBlock() && clock.has (clockReadsMarkers)
           && clock.sampleRate >= lowestRate && clock.sampleRate <= highestRate; // false for NaN too
}

double LivePlacement::defaultLatencySeconds (const BlockClock& clock) noexcept
{
    // E.g. 512 samples at 48000 Hz is 10.67 ms, plus the 2 ms margin, 12.7 ms.
    return std::min (static_cast<double> (clock.blockLength) / clock.sampleRate + marginSeconds, maxLatencySeconds);
}

std::string LivePlacement::describeDefaultLatency (const BlockClock& clock)
{
    char text[160];
    std::snprintf (text, sizeof (text), "%.1f ms (one block of %u at %.0f Hz + %.0f ms)",
                   defaultLatencySeconds (clock) * 1000.0, static_cast<unsigned> (clock.blockLength), clock.sampleRate,
                   marginSeconds * 1000.0);
    return text;
}

std::optional<std::uint64_t> LivePlacement::sampleFor (std::uint64_t arrivalNanos, std::uint64_t nowNanos) noexcept
{
    BlockClock clock;
    if (clocks == nullptr || ! readTimedClock (*clocks, slot, claimId, clock))
        return std::nullopt;

    const auto samplesPerNano = clock.sampleRate / nanosPerSecond;
    const auto blockNanos = static_cast<double> (clock.blockLength) / samplesPerNano;
    // The difference is cast to signed so that a block start later than now gives a negative gap
    // rather than a huge one. With a 10.67 ms block, the host counts as stalled once 121.3 ms have
    // passed since the block started.
    const auto sinceBlock = static_cast<double> (static_cast<std::int64_t> (nowNanos - clock.blockStartNanos));
    const auto stalled = sinceBlock > 2.0 * blockNanos + static_cast<double> (stalledAfterNanos);

    // Differences of the 64-bit moments first, so that no double has to hold a whole moment.
    const auto fromBlock = static_cast<double> (static_cast<std::int64_t> (arrivalNanos - clock.blockStartNanos))
                           + static_cast<double> (latencyNanos);
    const auto sample = static_cast<double> (clock.sampleCount)
                        + (stalled ? static_cast<double> (clock.blockLength) : fromBlock * samplesPerNano);

    if (! std::isfinite (sample) || sample < 0.0 || sample > 0x1p62)
        return std::nullopt;

    // max keeps each answer at or after the previous one, and the 2^62 check above keeps llround
    // and the unsigned cast in range.
    lastSample = std::max (lastSample, static_cast<std::uint64_t> (std::llround (sample)));
    return lastSample;
}

} // namespace keyferry::cli
