/*
 * Keeps messages that are not due yet in a fixed pool of entries named by 16-bit indices. hold
 * moves an index from freeIndices onto a heap ordered by sample, then arrival, and releaseBefore
 * moves it back. Both vectors are reserved to capacity at construction, and neither ever holds
 * more indices than that, so later calls never grow them.
 */
#include "WaitingMessages.h"

#include <algorithm>
#include <cstring>

namespace keyferry
{

WaitingMessages::WaitingMessages()
    : entries (static_cast<std::size_t> (capacity))
{
    heap.reserve (static_cast<std::size_t> (capacity));
    freeIndices.reserve (static_cast<std::size_t> (capacity));
    clear();
}

bool WaitingMessages::earlier (std::uint16_t a, std::uint16_t b) const noexcept
{
    const auto& x = entries[a];
    const auto& y = entries[b];
    // At equal samples the order field decides, so messages for one sample leave in the order they
    // were held.
    return x.sample != y.sample ? x.sample < y.sample : x.order < y.order;
}

bool WaitingMessages::hold (std::uint64_t sample, const std::uint8_t* data, std::uint32_t size) noexcept
{
    if (freeIndices.empty() || size == 0 || size > MaxMessageSize)
        return false;

    const auto index = freeIndices.back();
    freeIndices.pop_back();

    auto& entry = entries[index];
    entry.sample = sample;
    entry.order = nextOrder++;
    entry.size = static_cast<std::uint16_t> (size);
    std::memcpy (entry.bytes, data, size);

    heap.push_back (index);
    // The standard heap functions keep the largest element at the front; swapping the arguments
    // puts the earliest entry there instead.
    std::push_heap (heap.begin(), heap.end(), [this] (auto a, auto b) { return earlier (b, a); });
    return true;
}

void WaitingMessages::popFront() noexcept
{
    std::pop_heap (heap.begin(), heap.end(), [this] (auto a, auto b) { return earlier (b, a); });
    heap.pop_back();
}

void WaitingMessages::clear() noexcept
{
    heap.clear();
    freeIndices.clear();
    // Pushed from the top down, so back() hands out index 0 first.
    for (int i = capacity - 1; i >= 0; --i)
        freeIndices.push_back (static_cast<std::uint16_t> (i));
}

} // namespace keyferry
