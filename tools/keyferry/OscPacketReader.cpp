// The framework's OSC code is compiled here rather than linked as a module, so that its packet
// reader, which is internal to it, can read datagrams this tool has checked first. It must come
// before any other header.
#include <juce_osc/juce_osc.cpp>

#include "OscPacketReader.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace keyferry::cli
{

namespace
{
using Packet = std::vector<std::uint8_t>;

constexpr char bundleHeader[8] = { '#', 'b', 'u', 'n', 'd', 'l', 'e', '\0' };

std::uint32_t bigEndian32 (const std::uint8_t* p)
{
    return (std::uint32_t (p[0]) << 24) | (std::uint32_t (p[1]) << 16) | (std::uint32_t (p[2]) << 8) | p[3];
}

void appendBigEndian32 (Packet& out, std::uint32_t value)
{
    for (const auto shift : { 24, 16, 8, 0 })
        out.push_back (static_cast<std::uint8_t> (value >> shift));
}

// A datagram walked by the rules the framework's reader reads it with, each element only within
// the size its bundle gave it; every length is measured against what is left, so no sum can
// overflow. With 'rewritten', the walk also copies the packet there with every MIDI-message
// argument ('m': port, status, data 1, data 2) turned into a blob of the message's own bytes,
// which that reader knows.
class PacketWalk
{
public:
    PacketWalk (const std::uint8_t* bytes, Packet* copy) : data (bytes), out (copy) {}

    // The element in [begin, end).
    bool element (std::size_t begin, std::size_t end, int depth)
    {
        if (end - begin >= sizeof (bundleHeader) && std::memcmp (data + begin, bundleHeader, sizeof (bundleHeader)) == 0)
            return bundle (begin, end, depth);
        if (end > begin && data[begin] == '/')
            return message (begin, end);
        return false;
    }

private:
    bool bundle (std::size_t begin, std::size_t end, int depth)
    {
        if (depth >= maxOscPacketNesting || end - begin < 16)
            return false;
        copy (begin, begin + 16);

        for (auto at = begin + 16; at < end;)
        {
            if (end - at < 4)
                return false;
            // Read as unsigned, a negative size is larger than any datagram.
            const auto size = bigEndian32 (data + at);
            at += 4;
            if (size > end - at)
                return false;

            const auto sizeAt = out != nullptr ? out->size() : 0;
            if (out != nullptr)
                appendBigEndian32 (*out, 0);
            if (! element (at, at + size, depth + 1))
                return false;
            if (out != nullptr) // the element may have grown
            {
                const auto written = static_cast<std::uint32_t> (out->size() - sizeAt - 4);
                for (std::size_t i = 0; i < 4; ++i)
                    (*out)[sizeAt + i] = static_cast<std::uint8_t> (written >> (24 - 8 * i));
            }
            at += size;
        }
        return true;
    }

    bool message (std::size_t begin, std::size_t end)
    {
        const auto addressLength = paddedString (begin, end);
        if (addressLength == 0 || ! std::all_of (data + begin, data + begin + addressLength, [] (std::uint8_t c)
                                                 { return c == 0 || (c >= 0x20 && c <= 0x7e); }))
            return false;

        // No type tag string is a format error to the framework's reader, as are types it does not know.
        const auto tagsAt = begin + addressLength;
        const auto tagsLength = tagsAt < end && data[tagsAt] == ',' ? paddedString (tagsAt, end) : 0;
        if (tagsLength == 0)
            return false;
        const auto copiedAt = out != nullptr ? out->size() : 0;
        copy (begin, tagsAt + tagsLength);

        auto at = tagsAt + tagsLength;
        for (auto tag = tagsAt + 1; data[tag] != 0; ++tag)
        {
            const auto left = end - at;
            std::size_t length = 0;
            switch (data[tag])
            {
                case 'i': case 'f': case 'r': case 'm': length = left >= 4 ? 4 : 0; break;
                case 's': length = paddedString (at, end); break;
                case 'b': length = blob (at, end); break;
                default: return false;
            }
            if (length == 0)
                return false;

            if (data[tag] == 'm')
                rewriteMidi (at, copiedAt + (tag - begin));
            else
                copy (at, at + length);
            at += length;
        }
        return at == end;
    }

    // The padded length of the NUL-terminated string at 'at': padded with zeros to a multiple of 4
    // and within 'end'; 0 where it is not.
    std::size_t paddedString (std::size_t at, std::size_t end) const
    {
        const auto* nul = static_cast<const std::uint8_t*> (std::memchr (data + at, 0, end - at));
        if (nul == nullptr)
            return 0;
        const auto length = (static_cast<std::size_t> (nul - (data + at)) / 4 + 1) * 4;
        if (length > end - at)
            return 0;
        return std::all_of (nul, data + at + length, [] (std::uint8_t c) { return c == 0; }) ? length : 0;
    }

    // The whole length of the blob at 'at', size field and zero padding; 0 where it does not fit.
    std::size_t blob (std::size_t at, std::size_t end) const
    {
        if (end - at < 4)
            return 0;
        // The framework's reader takes the size as a signed int32; negative is not a size.
        const std::size_t size = bigEndian32 (data + at);
        const auto padded = (size + 3) / 4 * 4;
        if (size > 0x7fffffffu || padded > end - at - 4)
            return 0;
        const auto length = 4 + padded;
        return std::all_of (data + at + 4 + size, data + at + length, [] (std::uint8_t c) { return c == 0; }) ? length : 0;
    }

    void copy (std::size_t from, std::size_t to)
    {
        if (out != nullptr)
            out->insert (out->end(), data + from, data + to);
    }

    // The MIDI message at 'at' as a blob, its tag, already copied, now 'b'.
    void rewriteMidi (std::size_t at, std::size_t copiedTagAt)
    {
        if (out == nullptr)
            return;
        // Byte 0 names a port, which a receiver has no use for; the message is as long as its
        // status byte says.
        const auto length = std::min (3, juce::MidiMessage::getMessageLengthFromFirstByte (data[at + 1]));
        (*out)[copiedTagAt] = 'b';
        appendBigEndian32 (*out, static_cast<std::uint32_t> (length));
        out->insert (out->end(), data + at + 1, data + at + 1 + length);
        out->insert (out->end(), static_cast<std::size_t> (4 - length), 0);
    }

    const std::uint8_t* data;
    Packet* out;
};
} // namespace

bool isWellFormedOscPacket (const std::uint8_t* data, std::size_t size)
{
    return PacketWalk (data, nullptr).element (0, size, 0);
}

std::optional<juce::OSCBundle::Element> readOscPacket (const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    if (! isWellFormedOscPacket (bytes, size))
        return std::nullopt;

    // Only a packet that may hold a MIDI-message argument is copied.
    Packet rewritten;
    if (std::find (bytes, bytes + size, 'm') != bytes + size)
    {
        PacketWalk (bytes, &rewritten).element (0, size, 0);
        data = rewritten.data();
        size = rewritten.size();
    }

    juce::OSCInputStream stream (data, size);
    try
    {
        return stream.readElementWithKnownSize (size);
    }
    catch (const juce::OSCFormatError&)
    {
        return std::nullopt; // an address pattern the framework does not take, for one
    }
}

} // namespace keyferry::cli
