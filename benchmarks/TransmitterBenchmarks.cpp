// The transmitter's audio-thread work for one block, beside a plain copy of the same events into
// an array the audio thread owns, measured in the same run on the same data; docs/PERFORMANCE.md
// reports the ratios (scripts/benchmark.sh).

#include <protocol/transmit/EventPublisher.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace keyferry;

namespace
{
struct Event
{
    int offset;
    std::vector<std::uint8_t> bytes;
};

// 'count' events of 'size' bytes at rising offsets in a 64-sample block.
std::vector<Event> eventsOf (int count, int size)
{
    std::vector<std::uint8_t> bytes (static_cast<std::size_t> (size), 0x11);
    bytes.front() = 0xf0;
    bytes.back() = 0xf7;
    if (size == 3)
        bytes = { 0x90, 60, 100 };
    std::vector<Event> events;
    for (int i = 0; i < count; ++i)
        events.push_back ({ i * 64 / count, bytes });
    return events;
}

// The baseline: each event's position, size and bytes copied into a preallocated array.
void BM_Transmit_PlainCopy (benchmark::State& state)
{
    const auto events = eventsOf (static_cast<int> (state.range (0)), static_cast<int> (state.range (1)));
    struct Copy
    {
        std::uint64_t position;
        std::uint32_t size;
        std::uint8_t bytes[MaxEventSize];
    };
    auto copies = std::make_unique<Copy[]> (events.size());
    std::uint64_t sampleCount = 0;
    for (auto _ : state)
    {
        for (std::size_t k = 0; k < events.size(); ++k)
        {
            copies[k].position = sampleCount + static_cast<std::uint64_t> (events[k].offset);
            copies[k].size = static_cast<std::uint32_t> (events[k].bytes.size());
            std::memcpy (copies[k].bytes, events[k].bytes.data(), events[k].bytes.size());
        }
        benchmark::DoNotOptimize (copies.get());
        benchmark::ClobberMemory();
        sampleCount += 64;
    }
    state.SetItemsProcessed (state.iterations() * state.range (0));
}

// The publisher: the block's clock, each event into the ring, the count.
void BM_Transmit_Publish (benchmark::State& state)
{
    const auto events = eventsOf (static_cast<int> (state.range (0)), static_cast<int> (state.range (1)));
    auto slot = std::make_unique<TransmitterSlot>();
    const char id[IdFieldSize] = "benchmark";
    EventPublisher publisher;
    publisher.start (*slot, id);
    BlockClock clock;
    clock.blockLength = 64;
    clock.sampleRate = 48000.0;
    for (auto _ : state)
    {
        publisher.beginBlock (clock, 0.0);
        for (const auto& event : events)
            publisher.add (event.offset, event.bytes.data(), event.bytes.size());
        publisher.endBlock();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed (state.iterations() * state.range (0));
}
} // namespace

// Events per block, bytes per event: none, one note, a busy block, a block at the bound, SysEx.
#define TRANSMIT_ARGS Args ({ 0, 3 })->Args ({ 1, 3 })->Args ({ 16, 3 })->Args ({ 256, 3 })->Args ({ 4, 256 })->Args ({ 1, 4096 })
BENCHMARK (BM_Transmit_PlainCopy)->TRANSMIT_ARGS;
BENCHMARK (BM_Transmit_Publish)->TRANSMIT_ARGS;

BENCHMARK_MAIN();
