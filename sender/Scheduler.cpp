#include "Scheduler.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace keyferry
{
namespace
{
constexpr double nanosPerSecond = 1.0e9;
constexpr std::size_t maxBatch = 64;

// The coarsest rounding of its position a host is expected to apply, in parts of a quarter note.
constexpr double hostPositionResolution = 256.0;

// Tempos closer than this, relatively, are one tempo: a host that works its tempo out anew for
// every block can differ in the last bits from one block to the next, which in hours of following
// moves no beat by a sample.
constexpr double sameTempo = 1.0e-9;

// As due, an event sent this much after it fell due counts as late.
constexpr std::uint64_t asDueLateNanos = 10'000'000;

void pause() { std::this_thread::sleep_for (std::chrono::milliseconds (1)); }

// 'seconds' (0 or more) after 'from' on the wall clock; a time too far off for the clock's 64
// bits stays at its end rather than wrap round to the past.
std::uint64_t nanosAfter (std::uint64_t from, double seconds)
{
    constexpr auto end = std::numeric_limits<std::uint64_t>::max();
    const auto nanos = std::max (0.0, seconds) * nanosPerSecond;
    if (nanos >= 1.8e19) // past what 64 bits hold: the cast alone would be undefined
        return end;
    const auto wanted = static_cast<std::uint64_t> (nanos);
    return wanted > end - from ? end : from + wanted;
}

// A sample offset rounded, kept inside the range where adding it to a sample count cannot overflow.
std::int64_t roundedSamples (double samples)
{
    constexpr double farthest = 4.0e18;
    return std::llround (std::clamp (samples, -farthest, farthest));
}
} // namespace

Scheduler::Scheduler (ReceiverLink& linkToUse, BlockClockFile& clockFile, double latencySeconds, WallClock wallClock)
    : link (linkToUse), clocks (clockFile), latency (latencySeconds), now (wallClock)
{
}

bool Scheduler::isDuration (double seconds) noexcept
{
    return std::isfinite (seconds) && seconds >= 0.0;
}

bool Scheduler::readClock (BlockClock& clock) const
{
    return readClaimClock (clocks, link.slotIndex(), link.receiverId(), clock) && clock.hasBlock();
}

double Scheduler::receiverSampleNow (const BlockClock& clock) const
{
    const auto elapsed = static_cast<double> (static_cast<std::int64_t> (now() - clock.blockStartNanos)) / nanosPerSecond;
    return static_cast<double> (clock.sampleCount) + std::max (0.0, elapsed) * clock.sampleRate;
}

SendResult Scheduler::start (double patienceSeconds)
{
    // A NaN patience would never run out.
    if (! isDuration (patienceSeconds))
        return SendResult::invalidNumber;

    if (const auto started = startAsDue(); started != SendResult::ok)
        return started;

    if (const auto state = link.claimState(); state != SendResult::ok)
        return state;

    if (! clocks.isOpen())
        return SendResult::ok;

    // A receiver that reads markers says so in every block's clock.
    const auto giveUp = nanosAfter (now(), patienceSeconds);
    BlockClock clock;
    while (! (readClock (clock) && clock.has (clockReadsMarkers)))
    {
        if (now() >= giveUp || patienceSeconds <= 0.0)
            return SendResult::ok; // as due
        pause();
    }

    currentMode = Mode::timed;
    sampleRate = clock.sampleRate;
    anchorSample = std::ceil (receiverSampleNow (clock) + latency * sampleRate);
    lateAtStart = clock.lateMessages;
    return SendResult::ok;
}

SendResult Scheduler::startAsDue()
{
    if (! isDuration (latency))
        return SendResult::invalidNumber;

    currentMode = Mode::asDue;
    startNanos = nanosAfter (now(), latency);
    return SendResult::ok;
}

SendResult Scheduler::startFollowing (double patienceSeconds)
{
    if (const auto started = start (patienceSeconds); started != SendResult::ok)
        return started;

    if (currentMode != Mode::timed)
        return SendResult::noTransport;

    const auto giveUp = nanosAfter (now(), patienceSeconds);
    BlockClock clock;
    for (;;)
    {
        if (! readClock (clock))
            return SendResult::noTransport;

        const auto known = clock.has (clockTempoKnown) && clock.has (clockPpqKnown) && clock.tempo > 0.0;
        if (known && clock.has (clockPlaying))
            break;

        if (now() >= giveUp)
            return SendResult::noTransport;
        pause();
    }

    // The first bar line at least 'latency' ahead of where the host's timeline is now.
    const auto quarterNotesPerSample = clock.tempo / 60.0 / clock.sampleRate;
    const auto ppqNow = clock.ppqPosition + (receiverSampleNow (clock) - static_cast<double> (clock.sampleCount)) * quarterNotesPerSample;
    const auto numerator = clock.has (clockTimeSignatureKnown) ? (clock.timeSignature & 0xffffu) : 4u;
    const auto denominator = clock.has (clockTimeSignatureKnown) ? (clock.timeSignature >> 16) : 4u;
    const auto barLength = denominator > 0 ? 4.0 * numerator / denominator : 4.0;
    const auto earliest = ppqNow + latency * clock.tempo / 60.0;
    beatOrigin = std::ceil (earliest / barLength - 1.0e-9) * barLength;
    anchorTo (clock);

    currentMode = Mode::following;
    return SendResult::ok;
}

void Scheduler::anchorTo (const BlockClock& clock)
{
    beatAnchor = { static_cast<double> (clock.sampleCount), clock.ppqPosition, 60.0 / clock.tempo * clock.sampleRate };
}

void Scheduler::followTempo (const BlockClock& clock)
{
    if (! clock.has (clockTempoKnown) || ! clock.has (clockPpqKnown) || clock.tempo <= 0.0)
        return;

    // One anchor for as long as the tempo holds and the host's position goes where it predicts:
    // a position the host rounds in every block (some to 1/1920 of a quarter note, 15 samples at
    // 100 bpm and 48 kHz) must not move the beats by a sample. Only a jump past that rounding, a
    // relocation or a loop, or a new tempo takes a new anchor; the last bits of a tempo the host
    // works out for every block are no new tempo, or every block would anchor on a rounded position.
    const auto samplesPerQuarterNote = 60.0 / clock.tempo * clock.sampleRate;
    const auto predicted = beatAnchor.sample + (clock.ppqPosition - beatAnchor.quarterNote) * beatAnchor.samplesPerQuarterNote;
    const auto offBy = std::abs (predicted - static_cast<double> (clock.sampleCount));
    const auto rounding = std::max (2.0, samplesPerQuarterNote / hostPositionResolution);

    const auto newTempo = std::abs (samplesPerQuarterNote - beatAnchor.samplesPerQuarterNote)
                          > sameTempo * beatAnchor.samplesPerQuarterNote;

    if (newTempo || offBy > rounding)
        anchorTo (clock);
}

SendResult Scheduler::add (double time, const std::uint8_t* data, std::size_t size)
{
    if (! std::isfinite (time))
        return SendResult::invalidNumber;

    if (const auto valid = RingWriter::validate ({ 0, data, size }); valid != SendResult::ok)
        return valid;

    const auto at = std::upper_bound (queue.begin(), queue.end(), time, [] (double t, const Event& event) { return t < event.time; });
    queue.insert (at, Event { time, std::vector<std::uint8_t> (data, data + size) });
    return SendResult::ok;
}

std::int64_t Scheduler::sampleAt (double time) const
{
    if (currentMode == Mode::following)
        return roundedSamples (beatAnchor.sample + (beatOrigin + time - beatAnchor.quarterNote) * beatAnchor.samplesPerQuarterNote);

    return static_cast<std::int64_t> (anchorSample) + roundedSamples (time * sampleRate);
}

SendResult Scheduler::pump()
{
    if (currentMode == Mode::asDue)
        return pumpAsDue();
    if (currentMode == Mode::idle)
        return SendResult::ok;
    return pumpTimed();
}

SendResult Scheduler::pumpTimed()
{
    BlockClock clock;
    if (! readClock (clock))
        return link.isCurrent() ? SendResult::ok : SendResult::receiverChanged;

    if (currentMode == Mode::following)
        followTempo (clock);

    if (currentMode == Mode::following && ! clock.has (clockPlaying))
    {
        queue.clear();
        link.silence (clocks); // cancels what waits for its time, silences what sounds
        return SendResult::transportStopped;
    }

    const auto horizon = receiverSampleNow (clock) + lookaheadSeconds * clock.sampleRate;

    while (! queue.empty())
    {
        OutgoingMessage batch[maxBatch];
        std::size_t count = 0;

        for (auto it = queue.begin(); it != queue.end() && count < maxBatch; ++it, ++count)
        {
            const auto sample = sampleAt (it->time);
            if (static_cast<double> (sample) > horizon)
                break;
            batch[count] = { 0, it->bytes.data(), it->bytes.size() };
            batch[count].playAt = static_cast<std::uint64_t> (std::max<std::int64_t> (0, sample));
        }

        if (count == 0)
            return SendResult::ok;

        std::size_t accepted = 0;
        const auto result = link.send (batch, count, accepted);
        if (accepted > 0)
            lastWrittenSample = std::max (lastWrittenSample, static_cast<std::int64_t> (*batch[accepted - 1].playAt));
        queue.erase (queue.begin(), queue.begin() + static_cast<std::ptrdiff_t> (accepted));
        writtenEvents += accepted;

        if (result != SendResult::ok)
            return result;
    }

    return SendResult::ok;
}

SendResult Scheduler::pumpAsDue()
{
    const auto current = now();

    while (! queue.empty())
    {
        const auto due = nanosAfter (startNanos, queue.front().time);
        if (current < due)
            return SendResult::ok;

        const auto& event = queue.front();
        if (const auto result = link.send ({ 0, event.bytes.data(), event.bytes.size() }); result != SendResult::ok)
            return result;

        lateAsDue += current - due > asDueLateNanos ? 1 : 0;
        queue.pop_front();
        ++writtenEvents;
    }

    return SendResult::ok;
}

bool Scheduler::hasPlayedAll() const
{
    if (currentMode == Mode::asDue || currentMode == Mode::idle || lastWrittenSample < 0)
        return true;

    BlockClock clock;
    return ! readClock (clock) || static_cast<std::int64_t> (clock.sampleCount + clock.blockLength) > lastWrittenSample;
}

std::uint64_t Scheduler::lateEvents() const
{
    if (currentMode == Mode::asDue)
        return lateAsDue;

    BlockClock clock;
    return readClock (clock) ? clock.lateMessages - lateAtStart : 0;
}

double Scheduler::secondsUntilNextWrite() const
{
    if (queue.empty())
        return lookaheadSeconds;

    if (currentMode == Mode::asDue)
    {
        const auto due = nanosAfter (startNanos, queue.front().time);
        const auto current = now();
        return due > current ? static_cast<double> (due - current) / nanosPerSecond : 0.0;
    }

    BlockClock clock;
    if (! readClock (clock))
        return 0.001;

    const auto ahead = static_cast<double> (sampleAt (queue.front().time)) - receiverSampleNow (clock) - lookaheadSeconds * clock.sampleRate;
    return std::max (0.0, ahead / clock.sampleRate);
}

} // namespace keyferry
