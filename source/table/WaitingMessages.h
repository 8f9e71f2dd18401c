#pragma once

#include <protocol/table/SharedReceiverTable.h>

#include <cstdint>
#include <vector>

namespace keyferry
{

// The receiver's own store of timed messages that are not due yet. The drain moves each of them
// out of the ring as soon as it reads it, so readPos always moves on: a message waiting for its
// time never holds back another, a peer can write further ahead than one ring, and the messages of
// several peers come out merged by time.
//
// Everything is allocated when it is made (on the control thread); holding, releasing and
// clearing allocate nothing and take O(log n) per message. Full means full: hold says false and
// the caller leaves the message in the ring (back-pressure on the peer), never drops it.
//
// Audio thread only, after construction.
class WaitingMessages
{
public:
    static constexpr int capacity = 1024;

    WaitingMessages();

    // Keeps the event until 'sample'; false when the store is full.
    bool hold (std::uint64_t sample, const std::uint8_t* data, std::uint32_t size) noexcept;

    // Hands every event due before 'end' to emit (sample, data, size), earliest first and, at
    // equal samples, in the order they were held; they leave the store.
    template <typename Emit>
    void releaseBefore (std::uint64_t end, Emit&& emit)
    {
        while (! heap.empty() && entries[heap.front()].sample < end)
        {
            const auto index = heap.front();
            const auto& entry = entries[index];
            emit (entry.sample, entry.bytes, static_cast<std::uint32_t> (entry.size));
            popFront();
            freeIndices.push_back (index);
        }
    }

    // Cancels everything waiting.
    void clear() noexcept;

    bool isFull() const noexcept { return freeIndices.empty(); }
    int size() const noexcept { return static_cast<int> (heap.size()); }

private:
    struct Entry
    {
        std::uint64_t sample = 0;
        std::uint64_t order = 0; // keeps messages for one sample in the order they came
        std::uint16_t size = 0;
        std::uint8_t bytes[MaxMessageSize] {};
    };

    bool earlier (std::uint16_t a, std::uint16_t b) const noexcept;
    void popFront() noexcept;

    std::vector<Entry> entries;
    std::vector<std::uint16_t> heap;        // a min-heap of entry indices by (sample, order)
    std::vector<std::uint16_t> freeIndices; // reserved to capacity: push_back never allocates
    std::uint64_t nextOrder = 0;
};

} // namespace keyferry
