#pragma once

// Marker messages: ring messages that say something about the messages around them. A receiver
// that knows them (it sets clockReadsMarkers in its block clock, see SharedClockTable.h) acts on
// them; a receiver written from receivers.dat's layout alone drops them, because their
// samplePosition is negative, and plays what follows as it always did. So a message carries its
// own meaning: nothing a peer leaves behind changes how another peer's messages are read.
// JUCE-free C++17; docs/CLOCKS.md describes the bytes for peers in other languages.
//
// A marker is an ordinary ring message: samplePosition MarkerPosition, msgSize MarkerSize, then
// a 4-byte tag and a little-endian uint64 argument. The tags start with a MIDI data byte, so no
// receiver can take a marker for a MIDI event.
//   play-at  "KFat", argument: the receiver's sample count (samples processed under the claim,
//            as its block clock counts them) at which the message that follows plays. A peer
//            publishes the marker and its message with one store of writePos, so a receiver
//            always sees both.
//   reset    "KFrs", argument 0: in ring order, what a reset request asks for. Everything sent
//            before it that has not played yet, waiting for its time included, is cancelled;
//            all notes and sounds are silenced; what follows it plays as usual.

#include <protocol/table/SharedReceiverTable.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace keyferry
{

inline constexpr std::int32_t MarkerPosition = std::numeric_limits<std::int32_t>::min();
inline constexpr std::uint32_t MarkerSize = 12;
inline constexpr char PlayAtTag[4] = { 'K', 'F', 'a', 't' };
inline constexpr char ResetTag[4] = { 'K', 'F', 'r', 's' };

// A marker and the message it times, as one write: the room a timed message takes in the ring.
inline constexpr std::uint32_t PlayAtOverhead = MessageHeaderSize + MarkerSize;

enum class MarkerKind
{
    none,   // an ordinary message
    playAt,
    reset
};

struct Marker
{
    MarkerKind kind = MarkerKind::none;
    std::uint64_t argument = 0;
};

// What a ring message is, from its header and bytes.
inline Marker readMarker (std::int32_t samplePosition, const std::uint8_t* data, std::uint32_t msgSize) noexcept
{
    if (samplePosition != MarkerPosition || msgSize != MarkerSize)
        return {};

    Marker marker;
    if (std::memcmp (data, PlayAtTag, sizeof (PlayAtTag)) == 0)
        marker.kind = MarkerKind::playAt;
    else if (std::memcmp (data, ResetTag, sizeof (ResetTag)) == 0)
        marker.kind = MarkerKind::reset;
    else
        return {};

    for (int i = 7; i >= 0; --i)
        marker.argument = marker.argument << 8 | data[sizeof (PlayAtTag) + static_cast<std::size_t> (i)];
    return marker;
}

// The marker's MarkerSize bytes (its header is the writer's, like any message's).
inline void writeMarkerBytes (std::uint8_t* destination, const char (&tag)[4], std::uint64_t argument) noexcept
{
    std::memcpy (destination, tag, sizeof (tag));
    for (std::size_t i = 0; i < 8; ++i)
        destination[sizeof (tag) + i] = static_cast<std::uint8_t> (argument >> (8 * i));
}

static_assert (sizeof (PlayAtTag) + sizeof (std::uint64_t) == MarkerSize);

} // namespace keyferry
