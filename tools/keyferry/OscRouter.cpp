#include "OscRouter.h"

#include "OscPacketReader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace keyferry::cli
{

namespace
{
// How long a new claim may take to say yes to timed delivery before it is fed as due.
constexpr auto timedPatience = std::chrono::milliseconds (200);

// Seconds between the OSC time tag's epoch (1900) and the Unix epoch.
constexpr double ntpToUnixSeconds = 2208988800.0;

double nowUnixSeconds()
{
    return std::chrono::duration<double> (std::chrono::system_clock::now().time_since_epoch()).count();
}

// The moment a time tag names, on the monotonic clock.
std::uint64_t monotonicAt (juce::uint64 timeTag)
{
    const auto tagSeconds = static_cast<double> (timeTag >> 32) + static_cast<double> (timeTag & 0xffffffffu) / 4294967296.0;
    const auto ahead = tagSeconds - ntpToUnixSeconds - nowUnixSeconds();
    const auto now = static_cast<double> (monotonicNanos());
    return static_cast<std::uint64_t> (std::max (0.0, now + ahead * 1.0e9));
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

OscRouter::OscRouter (SenderTable& tableToUse, BlockClockFile& clockFile, int receiver)
    : table (tableToUse), clocks (clockFile), defaultReceiver (receiver)
{
}

void OscRouter::handleDatagram (const void* data, std::size_t size)
{
    if (const auto element = readOscPacket (data, size); ! element)
        countMalformed();
    else if (element->isMessage())
        handle (element->getMessage());
    else if (element->isBundle())
        handle (element->getBundle());
}

void OscRouter::route (const juce::OSCBundle& bundle, int depth)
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
            route (element.getBundle(), depth + 1); // a nested bundle keeps its own tag
        else if (element.isMessage())
            route (element.getMessage(), tag.isImmediately() ? std::nullopt : std::optional<juce::uint64> (tag.getRawTimeTag()));
    }
}

void OscRouter::route (const juce::OSCMessage& message, std::optional<juce::uint64> timeTag)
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
            enqueue (receiver, {}, true, timeTag);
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

    enqueue (receiver, bytes, false, timeTag);
}

namespace
{
// The queue is a heap with the soonest message, and among equals the first to arrive, on top.
template <typename Pending>
bool later (const Pending& a, const Pending& b)
{
    return a.moment != b.moment ? a.moment > b.moment : a.sequence > b.sequence;
}
} // namespace

void OscRouter::enqueue (int receiver, std::vector<std::uint8_t> bytes, bool panic, std::optional<juce::uint64> timeTag)
{
    const auto now = monotonicNanos();
    const auto moment = timeTag ? monotonicAt (*timeTag) : now;

    const std::lock_guard<std::mutex> guard (queueLock);
    if (queue.size() >= maxQueued)
    {
        drops[flooded].fetch_add (1);
        return;
    }

    addressed |= 1u << (receiver - 1);
    queue.push_back ({ std::max (moment, now), arrivals++, receiver, panic, timeTag.has_value(), std::move (bytes) });
    if (timeTag && moment < now)
        queue.back().moment = moment; // already past: it goes first, and counts as late
    std::push_heap (queue.begin(), queue.end(), [] (const Pending& a, const Pending& b) { return later (a, b); });
}

void OscRouter::pump (std::uint64_t now)
{
    // A receiver's first messages are due a block early too: link it, and hear whether it holds
    // messages until their sample, before its messages are due.
    std::uint32_t receivers = 0;
    {
        const std::lock_guard<std::mutex> guard (queueLock);
        std::swap (receivers, addressed);
    }
    for (int receiver = 1; receiver <= NumSlots; ++receiver)
        if ((receivers & (1u << (receiver - 1))) != 0)
            targetFor (receiver);

    // Every block clock the receivers published since: where their samples stand, and how long
    // their blocks are.
    auto longestLead = lookaheadNanos;
    for (auto& target : targets)
    {
        BlockClock clock;
        if (target.timed && target.link && read (clocks.shared()->clocks[target.link->slotIndex()], clock))
            follow (target, clock);
        longestLead = std::max (longestLead, leadFor (target));
    }

    const auto order = [] (const Pending& a, const Pending& b) { return later (a, b); };
    for (;;)
    {
        Pending next;
        {
            const std::lock_guard<std::mutex> guard (queueLock);
            if (queue.empty() || queue.front().moment > now + longestLead)
                break;
            std::pop_heap (queue.begin(), queue.end(), order);
            next = std::move (queue.back());
            queue.pop_back();
        }

        auto* target = targetFor (next.receiver);
        if (target == nullptr)
        {
            drops[notHeld].fetch_add (1);
            continue;
        }
        if (next.moment > now + leadFor (*target))
        {
            notYet.push_back (std::move (next)); // due for a receiver of longer blocks, not for this one
            continue;
        }

        // A full ring is back-pressure: the message goes back first in line, and nothing is lost
        // until the queue itself overflows.
        if (! deliver (*target, next, now))
        {
            ringFullWaits.fetch_add (1);
            notYet.push_back (std::move (next));
            break;
        }
    }

    if (! notYet.empty())
    {
        const std::lock_guard<std::mutex> guard (queueLock);
        for (auto& pending : notYet)
        {
            queue.push_back (std::move (pending));
            std::push_heap (queue.begin(), queue.end(), order);
        }
        notYet.clear();
    }
}

void OscRouter::follow (Target& target, const BlockClock& clock)
{
    target.reached = clock.sampleCount;
    if (! clock.hasBlock())
        return;
    target.fit.add (clock.sampleCount, clock.blockStartNanos);
    // A damaged clock's block is taken as no longer than the longest a host plays.
    const auto seconds = std::min (static_cast<double> (clock.blockLength) / clock.sampleRate, longestBlockSeconds);
    target.blockNanos = static_cast<std::uint64_t> (seconds * 1.0e9);
}

OscRouter::Target* OscRouter::targetFor (int receiver)
{
    auto& target = targets[static_cast<std::size_t> (receiver - 1)];

    if (target.link && target.link->isCurrent())
        return &target;

    SendResult result {};
    target.link = table.link (receiver - 1, result);
    target.timed = false;
    target.fit.clear();
    target.reached = 0;
    target.blockNanos = 0;

    if (! target.link)
        return nullptr;

    // A new claim: wait briefly for a clock that says it reads markers.
    if (clocks.isOpen())
    {
        std::uint64_t claim[ClaimIdWords] {};
        char id[IdFieldSize] {};
        std::memcpy (id, target.link->receiverId().data(), std::min (target.link->receiverId().size(), sizeof (id) - 1));
        claimIdWords (id, claim);

        const auto giveUp = std::chrono::steady_clock::now() + timedPatience;
        BlockClock clock;
        while (std::chrono::steady_clock::now() < giveUp && ! target.timed)
        {
            target.timed = read (clocks.shared()->clocks[receiver - 1], clock) && clock.has (clockReadsMarkers)
                           && std::equal (std::begin (claim), std::end (claim), std::begin (clock.claimId));
            if (! target.timed)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        if (target.timed)
            follow (target, clock);
    }

    return &target;
}

std::optional<std::int64_t> OscRouter::sampleFor (Target& target, std::uint64_t moment)
{
    if (! target.timed)
        return std::nullopt;

    // Never before the first sample of the latest block the receiver published, which it has
    // passed: a moment long gone, or one that a damaged clock puts nowhere, plays at once. Taken
    // further back it could wrap round the 32-bit position to 2^31 samples ahead of the receiver,
    // which would hold it, and all behind it, for hours.
    BlockClock clock;
    if (! read (clocks.shared()->clocks[target.link->slotIndex()], clock))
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

bool OscRouter::deliver (Target& target, const Pending& pending, std::uint64_t now)
{
    target.played = true;
    if (pending.panic)
    {
        target.link->silence (clocks);
        return true;
    }

    // Timed, the message plays on the receiver's sample for its moment; as due, at the start of
    // the next block. As soon as possible is now; a tagged moment stays its own, and if it has passed the
    // receiver plays it at once.
    const auto moment = pending.tagged ? pending.moment : now;
    const auto late = pending.tagged && pending.moment < now;
    const auto sample = sampleFor (target, moment);
    const auto& bytes = pending.bytes;
    OutgoingMessage message { 0, bytes.data(), bytes.size() };
    if (sample)
        message.playAt = static_cast<std::uint64_t> (std::max<std::int64_t> (0, *sample));
    const auto result = target.link->send (message);

    if (result == SendResult::ringFull)
        return false;

    if (result == SendResult::ok)
    {
        sentMessages.fetch_add (1);
        lateMessages.fetch_add (late ? 1 : 0);
    }
    else
    {
        drops[notHeld].fetch_add (1);
    }
    return true;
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
