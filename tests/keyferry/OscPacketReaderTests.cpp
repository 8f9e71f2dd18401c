// Which datagrams reach the framework's OSC reader: only those walked whole by its own rules,
// every size inside the packet, and what it then reads of each argument type.

#include <OscPacketReader.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace keyferry;
using namespace keyferry::cli;

namespace
{
using Packet = std::vector<std::uint8_t>;

// Pads to the next multiple of 4 strictly above the length, so every result ends in at least one
// NUL: "abc" (3) becomes 4 bytes, "abcd" (4) becomes 8, and "" becomes 4.
Packet padded (std::string text)
{
    text.resize ((text.size() / 4 + 1) * 4, '\0');
    return Packet (text.begin(), text.end());
}

// Appends b to a copy of a, so packets can be built left to right from their fields.
Packet operator+ (Packet a, const Packet& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

Packet bigEndian (std::uint32_t n)
{
    // Most significant byte first, as OSC sizes and int32s are laid out: 5 becomes {0, 0, 0, 5}
    // and 0xffffffff becomes four 0xff bytes.
    return { std::uint8_t (n >> 24), std::uint8_t (n >> 16), std::uint8_t (n >> 8), std::uint8_t (n) };
}

Packet sized (const Packet& element)
{
    // A bundle element: its byte count as a big-endian 32-bit size, then its bytes.
    return bigEndian (static_cast<std::uint32_t> (element.size())) + element;
}

Packet bundleOf (const Packet& elements)
{
    // "#bundle" with its NUL fills 8 bytes, then an 8-byte time tag whose raw value is 1, then the
    // elements already sized by the caller.
    return padded ("#bundle") + Packet { 0, 0, 0, 0, 0, 0, 0, 1 } + elements;
}

Packet raw (const char* tags, const Packet& arguments)
{
    // "/keyferry/1/raw" is 15 characters and pads to 16; a two-character tag string such as ",b"
    // pads to 4, so the argument bytes start at offset 20.
    return padded ("/keyferry/1/raw") + padded (tags) + arguments;
}

Packet blobOf (const juce::OSCArgument& argument)
{
    // Copies the blob's bytes so they can be compared with an expected packet.
    const auto& blob = argument.getBlob();
    const auto* data = static_cast<const std::uint8_t*> (blob.getData());
    return Packet (data, data + blob.getSize());
}

void expectRefused (const Packet& packet)
{
    // The well-formedness check and the reader must refuse the same packet.
    EXPECT_FALSE (isWellFormedOscPacket (packet.data(), packet.size()));
    EXPECT_FALSE (readOscPacket (packet.data(), packet.size()));
}

// 20 bytes of address, 8 of ",iii" and 12 bytes of 1, so each int32 reads as 0x01010101 and the
// message is 40 bytes long.
const Packet note = padded ("/keyferry/1/note_on") + padded (",iii") + Packet (12, 1);
// A 4-byte address whose third byte is above ASCII, then an empty tag string.
const Packet badAddress = Packet { '/', 'k', 0xbf, 0 } + padded (",");
} // namespace

TEST (OscPacketReader, ReadsOnlyPacketsWhoseAddressesAreText)
{
    // Each case names the packet, gives its bytes, and says whether the reader must return it.
    const struct
    {
        const char* what;
        Packet packet;
        bool read;
    } cases[] = {
        { "a message", note, true },
        { "a bundle in a bundle", bundleOf (sized (bundleOf (sized (note)))), true },
        { "an address byte above ASCII", badAddress, false },
        { "a control byte in the address", Packet { '/', 'k', '\n', 0 } + padded (","), false },
        { "one nested deep in bundles", bundleOf (sized (note) + sized (bundleOf (sized (badAddress)))), false },
        { "an address with no end", Packet { '/', 'k', 'e', 'y' }, false },
        { "an element longer than the packet", bundleOf (Packet { 0, 0, 1, 0 } + note), false },
        { "an element size cut short", bundleOf (sized (note) + Packet { 0, 0 }), false },
        { "under 4 bytes", Packet { '/', 0 }, false },
        { "not OSC", padded ("hello"), false },
    };

    for (const auto& c : cases)
    {
        // Labels any failure with the case it belongs to.
        SCOPED_TRACE (c.what);
        EXPECT_EQ (readOscPacket (c.packet.data(), c.packet.size()).has_value(), c.read);
    }
}

// Each packet is a well-formed one with one field made hostile: a size that reaches past the
// datagram or overflows the framework reader's arithmetic, a string or padding that does not end
// where it must, a type the reader does not know. None may reach the reader; each would make it
// read outside the datagram, overflow, or fail.
TEST (OscPacketReader, RefusesEverySizeOrStringThatDoesNotFitThePacket)
{
    // Four data bytes, so any declared blob size other than 4, 3 or fewer reaches past them or
    // leaves padding unfilled.
    const Packet blobBytes { 0x90, 60, 100, 0 };
    // Each case must be refused by both the check and the reader.
    const struct
    {
        const char* what;
        Packet packet;
    } cases[] = {
        { "blob size 0x7FFFFFFF", raw (",b", bigEndian (0x7fffffff) + blobBytes) },
        { "blob size 0x7FFFFFFD (padded, past 2^31)", raw (",b", bigEndian (0x7ffffffd) + blobBytes) },
        { "blob size -1", raw (",b", bigEndian (0xffffffff) + blobBytes) },
        { "blob size -2^31", raw (",b", bigEndian (0x80000000) + blobBytes) },
        { "blob size just past the end", raw (",b", bigEndian (5) + blobBytes) },
        { "blob whose padding runs past the end", raw (",b", bigEndian (3) + Packet { 0x90, 60, 100 }) },
        { "blob padding not zero", raw (",b", bigEndian (3) + Packet { 0x90, 60, 100, 7 }) },
        { "blob size field cut short", raw (",b", Packet { 0, 0 }) },
        { "string without terminator", raw (",s", Packet { 'a', 'b', 'c', 'd' }) },
        { "string padding past the end", raw (",s", Packet { 'a', 'b', 'c', 'd', 0 }) },
        { "string padding not zero", raw (",s", Packet { 'a', 0, 'b', 0 }) },
        { "string missing", raw (",s", {}) },
        { "type tag string missing", padded ("/keyferry/1/note_on") },
        { "type tag string without its comma", padded ("/keyferry/1/note_on") + padded ("iii") + Packet (12, 1) },
        { "type tag string without terminator", padded ("/keyferry/1/note_on") + Packet { ',', 'i', 'i', 'i' } + Packet (12, 1) },
        { "address padding not zero", Packet { '/', 'k', 0, 'x' } + padded (",") },
        { "int32 cut short", padded ("/keyferry/1/note_on") + padded (",iii") + Packet (10, 1) },
        { "float32 cut short", padded ("/keyferry/1/note_on") + padded (",iif") + Packet (8, 1) + Packet { 0x3f, 0x80 } },
        { "colour cut short", raw (",r", Packet { 1, 2, 3 }) },
        { "MIDI message cut short", raw (",m", Packet { 0, 0x90 }) },
        { "an argument more than the tags name", note + Packet (4, 1) },
        { "bytes after the packet's last element", bundleOf (sized (note)) + Packet (4, 0) },
        { "element size larger than the rest", bundleOf (bigEndian (static_cast<std::uint32_t> (note.size()) + 4) + note) },
        { "element size larger than its bundle",
          bundleOf (sized (bundleOf (bigEndian (static_cast<std::uint32_t> (note.size()) + 4) + note)) + sized (note)) },
        { "element size smaller than its message", bundleOf (bigEndian (static_cast<std::uint32_t> (note.size()) - 4) + note) },
        { "element size -1", bundleOf (bigEndian (0xffffffff) + note) },
        { "element size -1 at the very end", bundleOf (bigEndian (0xffffffff)) },
        { "element size 0x7FFFFFFF", bundleOf (bigEndian (0x7fffffff) + note) },
        { "element size 0", bundleOf (bigEndian (0) + note) },
        { "bundle cut short in its time tag", padded ("#bundle") + Packet { 0, 0, 0, 0 } },
        { "bundle header misspelt", padded ("#bundlf") + Packet (8, 0) + sized (note) },
    };

    // "element size larger than the rest" declares 44 bytes while only the 40-byte note follows;
    // "element size smaller than its message" declares 36, which ends the element inside the
    // note's integers.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        expectRefused (c.packet);
    }
}

// The framework's reader knows int32, float32, string, blob and colour; every other type,
// well-formed as OSC has it, is refused as that reader refuses it.
TEST (OscPacketReader, RefusesTypesTheFrameworksReaderDoesNotKnow)
{
    // Each tag string comes with argument bytes of the size OSC gives that type, so only the
    // unknown tag leads to the refusal.
    const struct
    {
        const char* tags;
        Packet arguments;
    } cases[] = {
        { ",h", Packet (8, 0) }, { ",d", Packet (8, 0) }, { ",t", Packet (8, 0) }, { ",S", padded ("x") },
        { ",c", Packet (4, 0) }, { ",T", {} },             { ",F", {} },             { ",N", {} },
        { ",I", {} },            { ",[i]", Packet (4, 0) }, { ",i?", Packet (8, 0) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.tags);
        expectRefused (raw (c.tags, c.arguments));
    }
}

TEST (OscPacketReader, RefusesBundlesNestedPastTheLimit)
{
    // Wraps the note in maxOscPacketNesting bundles, the deepest the reader accepts.
    Packet packet = note;
    for (int depth = 0; depth < maxOscPacketNesting; ++depth)
        packet = bundleOf (sized (packet));
    EXPECT_TRUE (isWellFormedOscPacket (packet.data(), packet.size())) << "as deep as allowed";
    EXPECT_TRUE (readOscPacket (packet.data(), packet.size()));

    // One more bundle around it goes past the limit.
    packet = bundleOf (sized (packet));
    expectRefused (packet);
}

// Every type the reader knows, at the edges of its padding, with the values it reads.
TEST (OscPacketReader, ReadsEveryArgumentTypeItTakes)
{
    // Each argument sits at a padding edge: "abc" fills its 4 bytes with one NUL, "abcd" needs a
    // second word, a 5-byte blob carries 3 zero bytes, a 0-byte blob carries none, and a 4-byte
    // blob is exactly one word.
    const auto message = padded ("/keyferry/1/raw") + padded (",ifsbrsbbs") + bigEndian (0xfffffffb) + bigEndian (0x3fc00000)
                         + padded ("abc") + bigEndian (5) + Packet { 1, 2, 3, 4, 5, 0, 0, 0 } + bigEndian (0x11223344)
                         + padded ("abcd") + bigEndian (0) + bigEndian (4) + Packet { 9, 8, 7, 6 } + padded ("");
    // Asserted first, so that the values read below come from a packet the check accepts.
    ASSERT_TRUE (isWellFormedOscPacket (message.data(), message.size()));
    const auto read = readOscPacket (message.data(), message.size());
    ASSERT_TRUE (read && read->isMessage());

    const auto& m = read->getMessage();
    EXPECT_EQ (m.getAddressPattern().toString(), "/keyferry/1/raw");
    // One argument for each of the nine tags after the comma.
    ASSERT_EQ (m.size(), 9);
    // 0xfffffffb is -5 in two's complement, and 0x3fc00000 is the IEEE 754 single for 1.5.
    EXPECT_EQ (m[0].getInt32(), -5);
    EXPECT_EQ (m[1].getFloat32(), 1.5f);
    EXPECT_EQ (m[2].getString(), "abc");
    EXPECT_EQ (blobOf (m[3]), (Packet { 1, 2, 3, 4, 5 }));
    EXPECT_EQ (m[4].getColour().toInt32(), 0x11223344u);
    EXPECT_EQ (m[5].getString(), "abcd");
    EXPECT_EQ (blobOf (m[6]), Packet {});
    EXPECT_EQ (blobOf (m[7]), (Packet { 9, 8, 7, 6 }));
    EXPECT_EQ (m[8].getString(), "");

    // A tag string holding only the comma gives a message with no arguments.
    const auto noArguments = padded ("/keyferry/1/panic") + padded (",");
    const auto panic = readOscPacket (noArguments.data(), noArguments.size());
    ASSERT_TRUE (panic && panic->isMessage());
    EXPECT_TRUE (panic->getMessage().isEmpty());
}

TEST (OscPacketReader, ReadsBundlesWithTheirTimeTagsAndElements)
{
    // An inner bundle with its own time tag bytes, read back as 0xe000000080000000, holding a
    // MIDI-message argument.
    const auto tagged = padded ("#bundle") + Packet { 0xe0, 0, 0, 0, 0x80, 0, 0, 0 } + sized (raw (",m", { 0, 0x90, 60, 100 }));
    // The third element is a bundle header and a zero time tag with no elements: an empty bundle.
    const auto packet = bundleOf (sized (note) + sized (tagged) + sized (padded ("#bundle") + Packet (8, 0)));
    ASSERT_TRUE (isWellFormedOscPacket (packet.data(), packet.size()));
    const auto read = readOscPacket (packet.data(), packet.size());
    ASSERT_TRUE (read && read->isBundle());

    const auto& outer = read->getBundle();
    // The raw value 1 that bundleOf writes into every time tag.
    EXPECT_EQ (outer.getTimeTag().getRawTimeTag(), 1u);
    ASSERT_EQ (outer.size(), 3);
    ASSERT_TRUE (outer[0].isMessage());
    EXPECT_EQ (outer[0].getMessage()[2].getInt32(), 0x01010101);

    ASSERT_TRUE (outer[1].isBundle());
    const auto& inner = outer[1].getBundle();
    EXPECT_EQ (inner.getTimeTag().getRawTimeTag(), 0xe000000080000000u);
    ASSERT_EQ (inner.size(), 1);
    // The port byte 0 is dropped, and status, key and velocity remain.
    EXPECT_EQ (blobOf (inner[0].getMessage()[0]), (Packet { 0x90, 60, 100 }));

    ASSERT_TRUE (outer[2].isBundle());
    EXPECT_EQ (outer[2].getBundle().size(), 0) << "an empty bundle";
}

// The OSC MIDI-message type: port, status, data 1, data 2; a blob of the message's own bytes
// comes out, beside arguments of other types and inside bundles.
TEST (OscPacketReader, MidiMessageArgumentsArriveAsTheirBytes)
{
    // 24 is the whole packet: 16 bytes of address, 4 of tags and 4 of MIDI message.
    const auto noteOn = readOscPacket (raw (",m", { 0, 0x90, 60, 100 }).data(), 24);
    ASSERT_TRUE (noteOn && noteOn->isMessage());
    ASSERT_EQ (noteOn->getMessage().size(), 1);
    EXPECT_EQ (blobOf (noteOn->getMessage()[0]), (Packet { 0x90, 60, 100 }));

    // Program change 0xc1 comes out as two bytes and the one-byte real-time status 0xf8 as one, so
    // the blob's length follows the status and not the 4 bytes on the wire.
    const auto mixed = bundleOf (sized (raw (",smim", padded ("x") + Packet { 3, 0xc1, 5, 0, 0, 0, 0, 7, 0, 0xf8, 0, 0 })));
    const auto read = readOscPacket (mixed.data(), mixed.size());
    ASSERT_TRUE (read && read->isBundle());
    const auto& message = read->getBundle()[0].getMessage();
    ASSERT_EQ (message.size(), 4);
    EXPECT_EQ (message[0].getString(), "x");
    EXPECT_EQ (blobOf (message[1]), (Packet { 0xc1, 5 }));
    EXPECT_EQ (message[2].getInt32(), 7);
    EXPECT_EQ (blobOf (message[3]), (Packet { 0xf8 }));

    // Only 2 of the 4 bytes a MIDI-message argument takes.
    const auto cutShort = raw (",m", { 0, 0x90 });
    EXPECT_FALSE (readOscPacket (cutShort.data(), cutShort.size()));
}
