#pragma once

#include <protocol/table/RingMarkers.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

// The messages between a slot's readPos and writePos, markers read as a receiver reads them:
// each message with the sample its play-at marker names, where it has one. For rings a test
// wrote without a wrap.
struct RingMessage
{
    std::optional<std::uint64_t> playAt;
    std::int32_t samplePosition = 0;
    std::vector<std::uint8_t> bytes;
};

inline std::vector<RingMessage> ringMessages (const keyferry::ReceiverSlot& slot)
{
    std::vector<RingMessage> messages;
    std::optional<std::uint64_t> playAt;
    for (std::uint32_t at = slot.readPos.load(); at != slot.writePos.load();)
    {
        std::int32_t position;
        std::uint16_t size;
        std::memcpy (&position, slot.ring + at, 4);
        std::memcpy (&size, slot.ring + at + 4, 2);
        const auto* data = slot.ring + at + keyferry::MessageHeaderSize;
        const auto marker = keyferry::readMarker (position, data, size);
        if (marker.kind == keyferry::MarkerKind::playAt)
            playAt = marker.argument;
        else
        {
            messages.push_back ({ playAt, position, std::vector<std::uint8_t> (data, data + size) });
            playAt.reset();
        }
        at += keyferry::MessageHeaderSize + size;
    }
    return messages;
}
