#include "OscRouter.h"

#include "OscPacketReader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace keyferry::cli
{

namespace
{
// Seconds between the OSC time tag's epoch (1900) and the Unix epoch.
constexpr std::int64_t ntpToUnixSeconds = 2208988800;

// The moment a time tag names, on the monotonic clock, through the wall clock as it stood when
// the tag arrived.
std::uint64_t monotonicAt (juce::uint64 timeTag, OscArrival arrival)
{
    const auto tagUnixSeconds = static_cast<double> (static_cast<std::int64_t> (timeTag >> 32) - ntpToUnixSeconds)
                                + static_cast<double> (timeTag & 0xffffffffu) / 4294967296.0;
    const auto ahead = tagUnixSeconds - arrival.unixSeconds;
    return static_cast<std::uint64_t> (std::max (0.0, static_cast<double> (arrival.monotonic) + ahead * 1.0e9));
}

// A latency the user gave, in nanoseconds; beyond what any receiver holds (a minute) it makes no
// difference, and it must not overflow.
std::uint64_t nanosOf (double seconds)
{
    return static_cast<std::uint64_t> (std::clamp (seconds, 0.0, 3600.0) * 1.0e9);
}

// Argument 'index' as a whole number in [low, high]: an int32, or a float32 rounded.
bool numberAt (const juce::OSCMessage& message, int index, int low, int high, int& value)
{
    if (index >= message.size())
        return false;

    const auto& argument = message[index];
    double number = 0.0;
    if (argument.isInt32())
        number = argument.getInt32();
    else if (argument.isFloat32() && std::isfinite (argument.getFloat32()))
        number = std::round (argument.getFloat32());
    else
        return false;

    if (number < low || number > high)
        return false;
    value = static_cast<int> (number);
    return true;
}

// The MIDI bytes of a message kind and its arguments; empty when they do not fit.
std::vector<std::uint8_t> midiFor (const juce::String& kind, const juce::OSCMessage& message)
{
    int channel = 0, a = 0, b = 0;
    const auto status = [&] (int high) { return static_cast<std::uint8_t> (high | (channel - 1)); };
    const auto byte = [] (int value) { return static_cast<std::uint8_t> (value); };
    const auto channelOk = numberAt (message, 0, 1, 16, channel);

    if (kind == "note_on" && message.size() == 3 && channelOk && numberAt (message, 1, 0, 127, a) && numberAt (message, 2, 0, 127, b))
        return { status (0x90), byte (a), byte (b) };
    if (kind == "note_off" && (message.size() == 2 || message.size() == 3) && channelOk && numberAt (message, 1, 0, 127, a)
        && (message.size() == 2 || numberAt (message, 2, 0, 127, b)))
        return { status (0x80), byte (a), byte (b) };
    if (kind == "cc" && message.size() == 3 && channelOk && numberAt (message, 1, 0, 127, a) && numberAt (message, 2, 0, 127, b))
        return { status (0xb0), byte (a), byte (b) };
    if (kind == "program" && message.size() == 2 && channelOk && numberAt (message, 1, 0, 127, a))
        return { status (0xc0), byte (a) };
    if (kind == "pitch_bend" && message.size() == 2 && channelOk && numberAt (message, 1, -8192, 8191, a))
        return { status (0xe0), byte ((a + 8192) & 0x7f), byte ((a + 8192) >> 7) };
    if (kind == "raw" && message.size() == 1 && message[0].isBlob())
    {
        const auto& blob = message[0].getBlob();
        const auto* data = static_cast<const std::uint8_t*> (blob.getData());
        std::vector<std::uint8_t> bytes (data, data + blob.getSize());
        if (RingWriter::validate ({ 0, bytes.data(), bytes.size() }) == SendResult::ok)
            return bytes;
    }
    return {};
}
} // namespace

OscArrival OscArrival::now()
{
    const auto monotonic = monotonicNanos();
    return { monotonic, std::chrono::duration<double> (std::chrono::system_clock::now().time_since_epoch()).count() };
}

OscRouter::OscRouter (SenderTable& tableToUse, BlockClockFile& clockFile, int receiver, OscTiming timingToUse)
    : table (tableToUse), clocks (clockFile), defaultReceiver (receiver), timing (std::move (timingToUse))
{
}

void OscRouter::handleDatagram (const void* data, std::size_t size, OscArrival arrival)
{
    if (const auto element = readOscPacket (data, size); ! element)
        countMalformed();
    else if (element->isMessage())
        handle (element->getMessage(), arrival);
    else if (element->isBundle())
        handle (element->getBundle(), arrival);
}

void OscRouter::route (const juce::OSCBundle& bundle, int depth, OscArrival arrival)
{
    if (depth >= maxNesting)
    {
        drops[badArguments].fetch_add (1);
        return;
    }

    const auto tag = bundle.getTimeTag();
    for (const auto& element : bundle)
    {
        if (element.isBundle())
            route (element.getBundle(), depth + 1, arrival); // a nested bundle keeps its own tag
        else if (element.isMessage())
            route (element.getMessage(), tag.isImmediately() ? std::nullopt : std::optional<juce::uint64> (tag.getRawTimeTag()), arrival);
    }
}

void OscRouter::route (const juce::OSCMessage& message, std::optional<juce::uint64> timeTag, OscArrival arrival)
{
    // /keyferry/N/KIND or /keyferry/KIND
    const auto parts = juce::StringArray::fromTokens (message.getAddressPattern().toString(), "/", "");
    const auto numbered = parts.size() == 4 && parts[2].length() == 1 && parts[2].containsOnly ("123456789");
    const auto receiver = numbered ? parts[2].getIntValue() : defaultReceiver;

    if (parts.size() < 3 || parts[0].isNotEmpty() || parts[1] != "keyferry" || (parts.size() == 4 && ! numbered) || parts.size() > 4
        || receiver < 1)
    {
        drops[unknownAddress].fetch_add (1);
        return;
    }

    const auto kind = parts[parts.size() - 1];
    if (kind == "panic")
    {
        if (message.isEmpty())
            enqueue (receiver, {}, true, timeTag, arrival);
        else
            drops[badArguments].fetch_add (1);
        return;
    }

    const auto bytes = midiFor (kind, message);
    if (bytes.empty())
    {
        static const juce::StringArray kinds { "note_on", "note_off", "cc", "program", "pitch_bend", "raw" };
        drops[kinds.contains (kind) ? badArguments : unknownAddress].fetch_add (1);
        return;
    }

    enqueue (receiver, bytes, false, timeTag, arrival);
}

namespace
{
// A receiver's tagged messages are a heap with the soonest, and among equals the first to arrive,
// on top.
template <typename Pending>
bool later (const Pending& a, const Pending& b)
{
    return a.moment != b.moment ? a.moment > b.moment : a.sequence > b.sequence;
}
} // namespace

void OscRouter::enqueue (int receiver, std::vector<std::uint8_t> bytes, bool panic, std::optional<juce::uint64> timeTag,
                         OscArrival arrival)
{
    const auto moment = timeTag ? monotonicAt (*timeTag, arrival) : arrival.monotonic;

    const std::lock_guard<std::mutex> guard (queueLock);
    auto& queue = queues[static_cast<std::size_t> (receiver - 1)];
    if (queue.size() >= maxQueued)
    {
        drops[flooded].fetch_add (1);
        return;
    }

    Pending pending { moment, arrivals++, panic, timeTag.has_value(), std::move (bytes) };
    if (! pending.tagged)
    {
        queue.untagged.push_back (std::move (pending));
        return;
    }
    queue.tagged.push_back (std::move (pending));
    std::push_heap (queue.tagged.begin(), queue.tagged.end(), later<Pending>);
}

void OscRouter::pump (std::uint64_t now)
{
    auto anyQueued = false;
    {
        const std::lock_guard<std::mutex> guard (queueLock);
        for (const auto& queue : queues)
            anyQueued = anyQueued || queue.size() > 0;
    }
    openFiles (now, anyQueued);

    // Every block clock the linked receivers published since: where their samples stand, how
    // long their blocks are, what they counted late, and whether a claim that did not read
    // markers at first (its host had not played a block yet) does now.
    for (auto& target : targets)
    {
        BlockClock clock;
        const auto hasClock = readClock (target, clock);
        if (hasClock && target.timing != Timing::timed && clock.has (clockReadsMarkers))
            target.timing = Timing::timed;
        else if (target.timing == Timing::undecided && now >= target.decideBy)
            target.timing = Timing::asDue;
        if (hasClock && target.timing == Timing::timed)
            follow (target, clock);
    }

    if (anyQueued)
        for (int receiver = 1; receiver <= NumSlots; ++receiver)
            pumpReceiver (receiver, now);

    countLate();
}

void OscRouter::pumpReceiver (int receiver, std::uint64_t now)
{
    auto& queue = queues[static_cast<std::size_t> (receiver - 1)];
    {
        const std::lock_guard<std::mutex> guard (queueLock);
        if (queue.size() == 0)
            return;
    }

    auto* target = targetFor (receiver, now);
    if (target != nullptr && target->timing == Timing::undecided)
        return; // until its clock says how it reads, or the patience runs out
    const auto lead = target != nullptr ? leadFor (*target) : lookaheadNanos;

    for (;;)
    {
        Pending next;
        {
            const std::lock_guard<std::mutex> guard (queueLock);
            if (queue.size() == 0)
                break;

            // The sooner of the first untagged and the first tagged, and among equals the first to arrive.
            const auto untaggedDue = queue.untagged.empty() ? 0 : dueAt (target, receiver, queue.untagged.front());
            const auto takeUntagged = ! queue.untagged.empty()
                                      && (queue.tagged.empty() || untaggedDue < queue.tagged.front().moment
                                          || (untaggedDue == queue.tagged.front().moment
                                              && queue.untagged.front().sequence < queue.tagged.front().sequence));
            if ((takeUntagged ? untaggedDue : queue.tagged.front().moment) > now + lead)
                break;

            if (takeUntagged)
            {
                next = std::move (queue.untagged.front());
                queue.untagged.pop_front();
            }
            else
            {
                std::pop_heap (queue.tagged.begin(), queue.tagged.end(), later<Pending>);
                next = std::move (queue.tagged.back());
                queue.tagged.pop_back();
            }
        }

        if (target == nullptr)
        {
            drops[notHeld].fetch_add (1);
            continue;
        }

        // A full ring is back-pressure on this receiver alone: the message goes back first in its
        // line, and nothing is lost until its queue overflows. The other receivers go on.
        if (! deliver (*target, next, now))
        {
            ringFullWaits.fetch_add (1);
            const std::lock_guard<std::mutex> guard (queueLock);
            if (next.tagged)
            {
                queue.tagged.push_back (std::move (next));
                std::push_heap (queue.tagged.begin(), queue.tagged.end(), later<Pending>);
            }
            else
            {
                queue.untagged.push_front (std::move (next));
            }
            break;
        }
    }
}

void OscRouter::openFiles (std::uint64_t now, bool wanted)
{
    if (timing.tablePath.empty() || (table.isOpen() && clocks.isOpen()))
        return;
    // Looked for now and then, and at once when there are messages to go but no table.
    if (now < nextOpenAttempt && ! (wanted && ! table.isOpen()))
        return;
    nextOpenAttempt = now + reopenNanos;

    if (! table.isOpen())
        table.open (timing.tablePath);
    if (table.isOpen() && ! clocks.isOpen())
        clocks.open (BlockClockFile::pathNextTo (timing.tablePath), false);
}

bool OscRouter::readClock (const Target& target, BlockClock& clock) const
{
    return target.link && readClaimClock (clocks, target.link->slotIndex(), target.link->receiverId(), clock);
}

void OscRouter::follow (Target& target, const BlockClock& clock)
{
    target.reached = clock.sampleCount;
    if (target.lateAtFirstWrite && clock.lateMessages >= *target.lateAtFirstWrite)
        target.lateSince = clock.lateMessages - *target.lateAtFirstWrite;
    if (! clock.hasBlock())
        return;
    target.fit.add (clock.sampleCount, clock.blockStartNanos);
    // A damaged clock's block is taken as no longer than the longest a host plays.
    const auto seconds = std::min (static_cast<double> (clock.blockLength) / clock.sampleRate, longestBlockSeconds);
    target.blockNanos = static_cast<std::uint64_t> (seconds * 1.0e9);
    target.blockRate = clock.sampleRate;
    target.blockLength = clock.blockLength;
}

OscRouter::Target* OscRouter::targetFor (int receiver, std::uint64_t now)
{
    auto& target = targets[static_cast<std::size_t> (receiver - 1)];

    if (target.link && target.link->isCurrent())
        return &target;

    // The claim it was linked to has ended; what it counted late stays counted.
    if (target.link)
    {
        lateOfEarlierClaims += static_cast<long> (target.lateSince);
        const auto played = target.played;
        target = Target {};
        target.played = played;
    }

    SendResult result {};
    auto link = table.link (receiver - 1, result);
    if (! link)
        return nullptr;
    target.link = std::move (link);

    // A new claim reads markers once its clock says so, which it does from its first block. A
    // receiver makes clocks.dat when it starts, so it may be there now if it was not before.
    if (! clocks.isOpen() && ! timing.tablePath.empty())
        clocks.open (BlockClockFile::pathNextTo (timing.tablePath), false);
    BlockClock clock;
    if (readClock (target, clock) && clock.has (clockReadsMarkers))
    {
        target.timing = Timing::timed;
        follow (target, clock);
    }
    else if (clocks.isOpen())
    {
        target.timing = Timing::undecided;
        target.decideBy = now + timedPatienceNanos;
    }
    return &target;
}

std::optional<std::int64_t> OscRouter::sampleFor (Target& target, std::uint64_t moment)
{
    // Never before the first sample of the latest block the receiver published, which it has
    // passed: a moment long gone, or one that a damaged clock puts nowhere, plays at once. Taken
    // further back it could wrap round the 32-bit position to 2^31 samples ahead of the receiver,
    // which would hold it, and all behind it, for hours.
    BlockClock clock;
    if (! readClock (target, clock))
        return static_cast<std::int64_t> (target.reached);
    follow (target, clock);
    const auto reached = static_cast<std::int64_t> (target.reached);
    if (! std::isfinite (clock.sampleRate) || clock.sampleRate <= 0.0)
        return reached;

    // Until enough blocks are in: the latest block at the nominal rate.
    const auto sinceBlock = static_cast<double> (static_cast<std::int64_t> (moment - clock.blockStartNanos));
    const auto sample = target.fit.sampleAt (moment).value_or (static_cast<double> (clock.sampleCount) + sinceBlock * clock.sampleRate / 1.0e9);

    // clocks.dat is anyone's to write: a sample no receiver could reach plays as due.
    if (! std::isfinite (sample) || std::abs (sample) > 0x1p62)
        return reached;
    return std::max<std::int64_t> (std::llround (sample), reached);
}

std::uint64_t OscRouter::latencyFor (Target& target, int receiver)
{
    if (timing.latencySeconds)
        return nanosOf (*timing.latencySeconds);

    // A block, which the receiver may take whole before the moment, and a margin for the
    // callbacks' jitter and for this thread to write: fixed for the claim, so that every
    // message is as late as every other.
    if (! target.latencyNanos)
    {
        target.latencyNanos = target.blockNanos + nanosOf (OscTiming::defaultLatencyMargin);
        notices.push_back ("receiver " + juce::String (receiver) + ": messages without a time tag play "
                           + juce::String (static_cast<double> (*target.latencyNanos) / 1.0e6, 2) + " ms after they arrive (a block of "
                           + juce::String (target.blockLength) + " samples at " + juce::String (juce::roundToInt (target.blockRate))
                           + " Hz, plus 2 ms; --latency MS sets it)");
    }
    return *target.latencyNanos;
}

std::uint64_t OscRouter::dueAt (Target* target, int receiver, const Pending& pending)
{
    if (pending.tagged || timing.asDue || target == nullptr || target->timing != Timing::timed)
        return pending.moment;
    return pending.moment + latencyFor (*target, receiver);
}

bool OscRouter::deliver (Target& target, const Pending& pending, std::uint64_t now)
{
    target.played = true;
    if (pending.panic)
    {
        target.link->silence (clocks);
        return true;
    }

    const auto& bytes = pending.bytes;
    OutgoingMessage message { 0, bytes.data(), bytes.size() };

    // Timed, the message plays on the receiver's sample for its moment, and the receiver counts
    // it late if that sample has passed when it reads it; as due, at the start of the next block.
    const auto timed = target.timing == Timing::timed && (pending.tagged || ! timing.asDue);
    if (timed)
    {
        if (BlockClock clock; ! target.lateAtFirstWrite && readClock (target, clock))
            target.lateAtFirstWrite = clock.lateMessages;
        const auto sample = sampleFor (target, dueAt (&target, target.link->slotIndex() + 1, pending));
        if (sample)
            message.playAt = static_cast<std::uint64_t> (std::max<std::int64_t> (0, *sample));
    }
    const auto result = target.link->send (message);

    if (result == SendResult::ringFull)
        return false;

    if (result == SendResult::ok)
    {
        sentMessages.fetch_add (1);
        // A receiver without a clock cannot tell: a moment past when it goes is late.
        if (! timed && pending.tagged && pending.moment < now)
            ++lateAsDue;
    }
    else
    {
        drops[notHeld].fetch_add (1);
    }
    return true;
}

void OscRouter::countLate()
{
    auto late = lateOfEarlierClaims + lateAsDue;
    for (const auto& target : targets)
        late += static_cast<long> (target.lateSince);
    lateMessages.store (late);
}

std::vector<juce::String> OscRouter::takeNotices()
{
    std::vector<juce::String> taken;
    std::swap (taken, notices);
    return taken;
}

juce::String OscRouter::status() const
{
    const char* const words[numDrops] = { "unknown address", "bad arguments", "receiver not held", "ring full", "not OSC",
                                          "queue full" };
    juce::StringArray reasons;
    long total = 0;
    for (int drop = 0; drop < numDrops; ++drop)
        if (const auto count = drops[drop].load(); count > 0)
        {
            reasons.add (juce::String (count) + " " + words[drop]);
            total += count;
        }

    return "sent " + juce::String (sent()) + ", " + juce::String (late()) + " late, dropped " + juce::String (total)
           + (reasons.isEmpty() ? juce::String() : " (" + reasons.joinIntoString (", ") + ")")
           + (waits() > 0 ? ", waited on a full ring " + juce::String (waits()) + " times" : juce::String());
}

std::vector<int> OscRouter::receiversPlayed() const
{
    std::vector<int> played;
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (targets[i].played)
            played.push_back (static_cast<int> (i) + 1);
    return played;
}

} // namespace keyferry::cli
