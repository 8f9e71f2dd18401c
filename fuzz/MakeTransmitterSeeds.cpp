// Writes the seed corpus of the transmitter listener's fuzz target: slots that a real publisher
// filled with events of every kind (system exclusive across several entries among them), some
// starting along the ring so that they wrap, as inputs (TransmitterFuzzInput.h).
//   make_transmitter_seeds FOLDER

#include "TransmitterFuzzInput.h"

#include <protocol/transmit/EventPublisher.h>
#include <protocol/transmit/TransmitterRecords.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace keyferry;

// Builds sixteen transmitter slots, fills each through EventPublisher with blocks of note-on and
// system-exclusive events, and writes each slot as one fuzz input file in the given folder. The
// seed number sets the starting event and block counters, the block length, the number of blocks
// and how many events each block holds. The claim is written before the publisher starts. Returns
// 2 on a wrong argument count and 1 when a file cannot be written.
int main (int argc, char* argv[])
{
    if (argc != 2)
        return 2;

    for (int seed = 0; seed < 16; ++seed)
    {
        auto slot = std::make_unique<TransmitterSlot>();
        // The event counter starts at seed × 197; seed 5 starts at 985.
        const auto start = static_cast<std::uint64_t> (seed * 197);
        slot->counters.eventsWritten = start;
        slot->counters.blocksWritten = static_cast<std::uint64_t> (seed * 3);

        char id[IdFieldSize] {};
        std::snprintf (id, sizeof (id), "%08d-seed-0000-0000-000000000000", seed);
        slot->claim.active = 1;
        writeClaim (slot->claim, id, "Transmitter", start, slot->counters.blocksWritten.load());

        EventPublisher publisher;
        publisher.start (*slot, id);
        for (int block = 0; block < 4 + seed; ++block)
        {
            BlockClock clock;
            // Block lengths cycle through 32, 64, 128, 256 and 512 samples; seed 4 gives 32 << 4 =
            // 512.
            clock.blockLength = static_cast<std::uint32_t> (32 << (seed % 5));
            clock.sampleRate = 48000.0;
            clock.blockStartNanos = 1'000'000u * static_cast<std::uint64_t> (block + 1);
            clock.flags = clockHasPlayHead | clockTempoKnown | clockPpqKnown;
            clock.tempo = 120.0;
            clock.ppqPosition = block;
            publisher.beginBlock (clock, 0.0);
            // Each block gets (seed + block) % 7 events. Seed 2, block 4 gives 6; a sum that is a
            // multiple of 7 gives an empty block.
            for (int i = 0; i < (seed + block) % 7; ++i)
            {
                std::vector<std::uint8_t> bytes;
                if ((i + block) % 3 == 2)
                {
                    // System-exclusive lengths run from 3 to 122 bytes; i = 1, seed 0 gives 3 + 37
                    // = 40.
                    bytes.assign (static_cast<std::size_t> (3 + (i * 37 + seed * 11) % 120), 0x22);
                    bytes.front() = 0xf0;
                    bytes.back() = 0xf7;
                }
                else
                    bytes = { 0x90, static_cast<std::uint8_t> (i & 0x7f), 100 };
                publisher.add (i * 5, bytes.data(), bytes.size());
            }
            publisher.endBlock();
        }

        const auto end = slot->counters.eventsWritten.load();
        // eventsWritten counts from the starting value, so the count passed to inputOf is capped
        // at EventCapacity.
        const auto used = end > EventCapacity ? EventCapacity : end;
        const auto input = fuzzing::inputOf (*slot, used);
        const auto path = std::string (argv[1]) + "/seed-" + std::to_string (seed);
        auto* out = std::fopen (path.c_str(), "wb");
        if (out == nullptr || std::fwrite (input.data(), 1, input.size(), out) != input.size() || std::fclose (out) != 0)
            return 1;
    }
    return 0;
}
