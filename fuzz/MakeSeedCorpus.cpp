// Writes the fuzzers' seed corpora: for the table target, table images whose rings a peer filled
// through the sender library, wrapped and unwrapped, with the read and write positions of each
// slot in front; for the OSC target, well-formed datagrams of every argument type the tool reads,
// and bundles of them, written byte by byte, so that the fuzzer mutates their size fields from
// packets the packet check takes.
//   make_seed_corpus TABLE_FOLDER OSC_FOLDER

#include <sender/RingWriter.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace keyferry;

namespace
{
using Packet = std::vector<std::uint8_t>;

bool writeFile (const std::string& path, const Packet& bytes)
{
    auto* file = std::fopen (path.c_str(), "wb");
    if (file == nullptr)
        return false;
    const auto written = std::fwrite (bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose (file) == 0 && written;
}

Packet operator+ (Packet a, const Packet& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

// OSC strings end in a NUL and are padded with zeros to 4 bytes.
Packet padded (const std::string& text)
{
    Packet bytes (text.begin(), text.end());
    bytes.resize ((text.size() / 4 + 1) * 4, 0);
    return bytes;
}

Packet bigEndian (std::uint64_t value, int bytes = 4)
{
    Packet out;
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back (static_cast<std::uint8_t> (value >> (8 * i)));
    return out;
}

Packet blob (const Packet& bytes)
{
    auto out = bigEndian (bytes.size()) + bytes;
    out.resize ((out.size() + 3) / 4 * 4, 0);
    return out;
}

Packet message (const std::string& address, const std::string& tags, const Packet& arguments)
{
    return padded (address) + padded (tags) + arguments;
}

Packet bundle (std::uint64_t timeTag, std::initializer_list<Packet> elements)
{
    auto out = padded ("#bundle") + bigEndian (timeTag, 8);
    for (const auto& element : elements)
        out = out + bigEndian (element.size()) + element;
    return out;
}

// The OSC target's input for one raw datagram: mode 3 (clocks.dat open, a raw datagram) or 2 (as
// due), no block clocks, then the packet.
bool writeOscSeeds (const std::string& folder)
{
    const auto i32 = [] (std::int32_t value) { return bigEndian (static_cast<std::uint32_t> (value)); };
    const auto noteOn = message ("/keyferry/1/note_on", ",iii", i32 (1) + i32 (60) + i32 (100));
    const auto noteOff = message ("/keyferry/note_off", ",ffi", bigEndian (0x40000000) + bigEndian (0x42700000) + i32 (0));
    const auto cc = message ("/keyferry/1/cc", ",iii", i32 (16) + i32 (7) + i32 (90));
    const auto program = message ("/keyferry/1/program", ",ii", i32 (1) + i32 (5));
    const auto bend = message ("/keyferry/1/pitch_bend", ",ii", i32 (1) + i32 (-8192));
    const auto rawBlob = message ("/keyferry/1/raw", ",b", blob ({ 0x90, 60, 100 }));
    const auto sysex = message ("/keyferry/1/raw", ",b", blob ({ 0xf0, 0x7e, 0x7f, 0x09, 0x01, 0xf7 }));
    const auto emptyBlob = message ("/keyferry/1/raw", ",b", blob ({}));
    const auto midi = message ("/keyferry/1/raw", ",m", { 0, 0x90, 60, 100 });
    const auto everyType = message ("/keyferry/1/raw", ",ifsbrm",
                                    i32 (-5) + bigEndian (0x3fc00000) + padded ("text") + blob ({ 1, 2, 3, 4, 5 })
                                        + bigEndian (0x11223344) + Packet { 0, 0xc1, 5, 0 });
    const auto panic = message ("/keyferry/1/panic", ",", {});
    const std::uint64_t immediately = 1, past = 0xe000000000000000u;

    const std::pair<const char*, Packet> seeds[] = {
        { "note", noteOn },
        { "note-off-floats", noteOff },
        { "cc", cc },
        { "program", program },
        { "pitch-bend", bend },
        { "raw-blob", rawBlob },
        { "raw-sysex", sysex },
        { "raw-empty-blob", emptyBlob },
        { "midi", midi },
        { "every-type", everyType },
        { "panic", panic },
        { "bundle", bundle (immediately, { noteOn }) },
        { "bundle-past", bundle (past, { noteOn, rawBlob, midi }) },
        { "bundle-nested", bundle (immediately, { cc, bundle (past, { sysex, bundle (immediately, { everyType }) }), bend }) },
        { "bundle-empty", bundle (immediately, {}) },
    };
    for (const auto& [name, packet] : seeds)
        for (const std::uint8_t mode : { 2, 3 })
            if (! writeFile (folder + "/seed-" + name + "-" + std::to_string (mode), Packet { mode, 0 } + packet))
                return false;
    return true;
}
} // namespace

int main (int argc, char* argv[])
{
    if (argc != 3)
        return 2;
    if (! writeOscSeeds (argv[2]))
        return 1;

    for (int seed = 0; seed < 16; ++seed)
    {
        auto table = std::make_unique<keyferry::SharedReceiverTable>();
        for (int index = 0; index < keyferry::NumSlots; ++index)
        {
            auto& slot = table->slots[index];
            // Start somewhere along the ring, so that some rings wrap.
            const auto start = static_cast<std::uint32_t> ((seed * 977 + index * 389) % 4000);
            slot.writePos = start;
            slot.readPos = start;
            keyferry::RingWriter writer (slot);
            for (int i = 0; i < 20 + seed * 7; ++i)
            {
                std::vector<std::uint8_t> bytes;
                switch ((i + index) % 4)
                {
                    case 0: bytes = { 0x90, static_cast<std::uint8_t> (i & 0x7f), 100 }; break;
                    case 1: bytes = { 0xb0, 7, static_cast<std::uint8_t> (seed) }; break;
                    case 2: bytes = { 0xc0, 5 }; break;
                    default:
                        bytes.assign (static_cast<std::size_t> (3 + (i * 37) % 250), 0x22);
                        bytes.front() = 0xf0;
                        bytes.back() = 0xf7;
                }
                // Some timed (their play-at markers), now and then a reset marker: the fuzzer
                // starts from every kind of message the receiver reads.
                keyferry::OutgoingMessage message { (i * 13) % 600 - 20, bytes.data(), bytes.size() };
                if ((i + seed) % 3 == 1)
                    message.playAt = static_cast<std::uint64_t> (i) * 997u * static_cast<std::uint64_t> (seed + 1);
                writer.append ((i + index) % 17 == 16 ? keyferry::OutgoingMessage::resetMarker() : message);
            }
            slot.resetRequested = static_cast<std::uint8_t> ((seed + index) % 3 == 0);
        }

        std::vector<std::uint8_t> input (keyferry::NumSlots * 8);
        for (int index = 0; index < keyferry::NumSlots; ++index)
        {
            const std::uint32_t positions[2] = { table->slots[index].readPos.load(), table->slots[index].writePos.load() };
            std::memcpy (input.data() + index * 8, positions, 8);
        }
        const auto* image = reinterpret_cast<const std::uint8_t*> (table.get());
        input.insert (input.end(), image, image + keyferry::TableFileSize);

        if (! writeFile (std::string (argv[1]) + "/seed-" + std::to_string (seed), input))
            return 1;
    }
    return 0;
}
