#include "RingReader.h"

#include "MidiBufferWriter.h"

#include <protocol/table/RingMarkers.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

namespace keyferry
{

namespace
{

// The last position at which a whole header still fits before the end of the ring.
constexpr std::uint32_t lastHeaderStart = RingSize - MessageHeaderSize;

template <typename Integer>
Integer readLittleEndian (const std::uint8_t* bytes) noexcept
{
    Integer value;
    std::memcpy (&value, bytes, sizeof (value));
    return value;
}

// The one log line of the receiver. Building the text allocates; it only happens for damaged
// ring content, never on the normal path.
void logCorrupted (std::uint32_t readPos, std::uint32_t msgSize)
{
    juce::Logger::writeToLog ("[ReadMidi] CORRUPTED at readPos=" + juce::String (readPos)
                              + " msgSize=" + juce::String (msgSize));
}

bool storeReadPos (ReceiverSlot& slot, std::uint32_t position) noexcept
{
    slot.readPos.exchange (position);
    return true;
}

// Events in position order go straight to the end of the buffer; only one that comes before
// what the buffer already holds needs the framework's sorted insertion.
class EventSink
{
public:
    explicit EventSink (juce::MidiBuffer& target)
        : buffer (target), lastPosition (target.isEmpty() ? std::numeric_limits<int>::min() : target.getLastEventTime())
    {
    }

    // False when the message carries no event.
    bool add (std::int32_t samplePosition, const std::uint8_t* data, std::uint32_t msgSize)
    {
        // One message carries one event: only the bytes its status byte calls for, and nothing
        // at all without a status byte.
        const auto length = midi::eventLength (data, static_cast<int> (msgSize));

        if (length == 0)
            return false;

        if (samplePosition >= lastPosition)
        {
            midi::append (buffer, samplePosition, data, length);
            lastPosition = samplePosition;
        }
        else
        {
            buffer.addEvent (data, length, samplePosition);
        }
        return true;
    }

private:
    juce::MidiBuffer& buffer;
    int lastPosition;
};

// The walk of every drain. 'take' sees each valid message, with its place in the ring, and says
// whether it is taken (true) or must wait in the ring (false): then the walk stops in front of
// it. 'resume' says where readPos goes when the walk stops at a position, in front of a message
// or at writePos: there, or further back in front of a marker whose message it has not taken.
template <typename Take, typename Resume>
bool walkRing (ReceiverSlot& slot, Take&& take, Resume&& resume)
{
    const auto writePos = slot.writePos.load();
    const auto readPos = slot.readPos.load();

    if (writePos == readPos)
        return false;

    auto position = readPos;
    auto wrapped = false;
    std::uint32_t lastSize = 0; // of the last message taken

    // writePos cannot be landed on from here: put readPos there, so reader and peer agree again,
    // and say which message the walk overran.
    const auto overrun = [&] (std::uint32_t msgSize)
    {
        logCorrupted (writePos, msgSize);
        return storeReadPos (slot, writePos);
    };

    for (;;)
    {
        if (position > lastHeaderStart)
        {
            // Too little room for a header: the peer went on at 0. A second wrap means the walk
            // has seen the whole ring. A writePos in the tail being skipped counts only at the
            // walk's start, where those bytes were dead space a peer going on at 0 may have
            // written over; after a message of this lap it could only come from a peer that
            // wrote over unread messages.
            const auto tailHidesWritePos = position != readPos && position < writePos && writePos <= RingSize;

            if (wrapped || tailHidesWritePos)
                return overrun (lastSize);

            position = 0;
            wrapped = true;
        }
        else
        {
            const auto* header = slot.ring + position;
            const auto samplePosition = readLittleEndian<std::int32_t> (header);
            const std::uint32_t msgSize = readLittleEndian<std::uint16_t> (header + 4);
            const auto dataStart = position + MessageHeaderSize;

            if (msgSize == 0 || msgSize > MaxMessageSize || dataStart + msgSize > RingSize)
            {
                logCorrupted (dataStart, msgSize);
                return storeReadPos (slot, dataStart);
            }

            const auto next = dataStart + msgSize;

            // A message ending on writePos lands first. Otherwise writePos inside this message
            // means its tail was never published, and, after the wrap, a message reaching the
            // walk's start has come full circle: the bytes from there on were delivered already.
            if (next != writePos
                && ((position < writePos && writePos < next) || (wrapped && next >= readPos)))
                return overrun (msgSize);

            if (! take (position, samplePosition, slot.ring + dataStart, msgSize))
            {
                const auto stop = resume (position);
                return stop != readPos && storeReadPos (slot, stop);
            }

            lastSize = msgSize;
            position = next;
        }

        if (position == writePos)
        {
            const auto stop = resume (position);
            return stop != readPos && storeReadPos (slot, stop);
        }

        if (wrapped && position >= readPos)
            return overrun (lastSize); // the wrap itself brought the walk back to its start
    }
}
} // namespace

bool drainRing (ReceiverSlot& slot, juce::MidiBuffer& buffer)
{
    EventSink events (buffer);
    return walkRing (
        slot,
        [&] (std::uint32_t, std::int32_t samplePosition, const std::uint8_t* data, std::uint32_t msgSize)
        {
            events.add (samplePosition, data, msgSize);
            return true;
        },
        [] (std::uint32_t stop) { return stop; });
}

namespace
{
// The count just past the block, held at the largest count rather than wrapping to 0.
std::uint64_t endOf (const DrainBlock& block) noexcept
{
    const auto length = static_cast<std::uint64_t> (juce::jmax (0, block.numSamples));
    return block.firstSample > std::numeric_limits<std::uint64_t>::max() - length ? std::numeric_limits<std::uint64_t>::max()
                                                                                 : block.firstSample + length;
}
} // namespace

bool drainRingInTime (ReceiverSlot& slot, juce::MidiBuffer& buffer, WaitingMessages& waiting, const DrainBlock& block,
                      DrainOutcome& outcome)
{
    auto events = std::make_optional<EventSink> (buffer);

    // What waited and is due now comes first: it was sent before anything the ring holds.
    if (block.numSamples > 0)
    {
        waiting.releaseBefore (endOf (block),
                               [&] (std::uint64_t sample, const std::uint8_t* data, std::uint32_t size)
                               {
                                   const auto late = sample < block.firstSample;
                                   outcome.late += late ? 1 : 0;
                                   events->add (late ? 0 : static_cast<std::int32_t> (sample - block.firstSample), data, size);
                               });
    }

    bool timed = false;               // the message being read follows a play-at marker
    std::uint64_t sample = 0;         // and plays on this sample
    std::uint32_t markerStart = 0;    // where that marker starts in the ring

    const auto take = [&] (std::uint32_t position, std::int32_t samplePosition, const std::uint8_t* data, std::uint32_t msgSize)
    {
        const auto marker = readMarker (samplePosition, data, msgSize);

        if (marker.kind == MarkerKind::playAt)
        {
            // A marker whose message never came is void; this one times the next message.
            timed = true;
            sample = marker.argument;
            markerStart = position;
            return true;
        }

        if (marker.kind == MarkerKind::reset)
        {
            timed = false;
            if (block.numSamples <= 0)
                return false; // the silence needs a sample to go out on

            buffer.clear();
            waiting.clear();
            addSilencingEvents (buffer);
            events.emplace (buffer);
            outcome.reset = true;
            return true;
        }

        if (! timed)
        {
            events->add (samplePosition, data, msgSize);
            return true;
        }

        const auto length = static_cast<std::uint32_t> (midi::eventLength (data, static_cast<int> (msgSize)));
        const auto blockEnd = endOf (block);

        if (length == 0)
        {
            timed = false; // no event to time: it would have been dropped untimed too
            return true;
        }

        if (sample >= blockEnd || block.numSamples <= 0)
        {
            if (sample > block.firstSample && sample - block.firstSample > block.horizon)
            {
                ++outcome.dropped;
                timed = false;
                return true;
            }

            if (! waiting.hold (sample, data, length))
                return false; // full: the marker and its message wait in the ring

            timed = false;
            return true;
        }

        if (sample < block.firstSample)
            ++outcome.late;

        events->add (sample < block.firstSample ? 0 : static_cast<std::int32_t> (sample - block.firstSample), data, length);
        timed = false;
        return true;
    };

    // A play-at marker and its message are taken together or not at all.
    const auto resume = [&] (std::uint32_t stop) { return timed ? markerStart : stop; };

    return walkRing (slot, take, resume);
}

void addSilencingEvents (juce::MidiBuffer& buffer)
{
    for (int channel = 1; channel <= 16; ++channel)
    {
        buffer.addEvent (juce::MidiMessage::allNotesOff (channel), 0);
        buffer.addEvent (juce::MidiMessage::allSoundOff (channel), 0);
    }
}

} // namespace keyferry
