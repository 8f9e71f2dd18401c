/*
 * Keeps a sliding window of (sample, stamp) points and fits a straight line through them by
 * ordinary least squares, so sampleAt can read the line at any moment. add drops the whole history
 * whenever a new point cannot belong to the same run.
 */
#include "BlockClockFit.h"

namespace keyferry::cli
{

void BlockClockFit::add (std::uint64_t sampleCount, std::uint64_t blockStartNanos)
{
    if (! points.empty())
    {
        const auto& [lastSample, lastNanos] = points.back();
        // A block republished with the same first sample adds nothing and is ignored.
        if (sampleCount == lastSample)
            return;
        if (sampleCount < lastSample || blockStartNanos < lastNanos || blockStartNanos - lastNanos > gapNanos)
            points.clear();
    }

    points.emplace_back (sampleCount, blockStartNanos);
    if (points.size() > window)
        points.pop_front();
}

std::optional<double> BlockClockFit::sampleAt (std::uint64_t nanos) const
{
    if (points.size() < minimum)
        return std::nullopt;

    // Relative to the first point, in doubles small enough to keep their precision.
    const auto [sample0, nanos0] = points.front();
    double meanT = 0.0, meanS = 0.0;
    for (const auto& [sample, time] : points)
    {
        meanT += static_cast<double> (time - nanos0);
        meanS += static_cast<double> (sample - sample0);
    }
    const auto n = static_cast<double> (points.size());
    meanT /= n;
    meanS /= n;

    double covariance = 0.0, variance = 0.0;
    for (const auto& [sample, time] : points)
    {
        const auto dt = static_cast<double> (time - nanos0) - meanT;
        covariance += dt * (static_cast<double> (sample - sample0) - meanS);
        variance += dt * dt;
    }
    // Stamps that are all equal give no slope.
    if (variance <= 0.0)
        return std::nullopt;

    const auto samplesPerNano = covariance / variance;
    // The signed cast makes a moment before the first point come out negative instead of wrapping.
    const auto at = static_cast<double> (static_cast<std::int64_t> (nanos - nanos0));
    // Example: samples advancing 48 per millisecond give a slope of 0.000048 per ns, so a moment
    // one second past the mean time reads 48000 samples past the mean sample.
    return static_cast<double> (sample0) + meanS + (at - meanT) * samplesPerNano;
}

} // namespace keyferry::cli
