#pragma once

// How the transmitter listener's fuzz target lays its input over slot 0 of transmitters.dat, and
// how the seed maker turns a slot a real publisher filled into such an input: the parts a short
// input reaches first are those a listener reads first.

#include <protocol/transmit/SharedTransmitterTable.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace keyferry::fuzzing
{
inline constexpr std::size_t leadingBlocks = 16;

// The slot's byte ranges in input order: counters, claim, the first blocks, the events, the
// other blocks, the holder record.
inline std::vector<std::pair<std::size_t, std::size_t>> inputOrder()
{
    const auto blocks = offsetof (TransmitterSlot, blocks);
    const auto lead = leadingBlocks * sizeof (TransmitterBlock);
    return { { offsetof (TransmitterSlot, counters), sizeof (TransmitterCounters) },
             { offsetof (TransmitterSlot, claim), sizeof (TransmitterClaim) },
             { blocks, lead },
             { offsetof (TransmitterSlot, events), sizeof (TransmitterSlot::events) },
             { blocks + lead, sizeof (TransmitterSlot::blocks) - lead },
             { offsetof (TransmitterSlot, holder), sizeof (HolderRecord) } };
}

// Lays the input over the slot, in input order; what it does not reach keeps its bytes.
inline void applyInput (TransmitterSlot& slot, const std::uint8_t* data, std::size_t size)
{
    auto* bytes = reinterpret_cast<std::uint8_t*> (&slot);
    for (const auto& [offset, length] : inputOrder())
    {
        const auto taken = std::min (length, size);
        std::memcpy (bytes + offset, data, taken);
        data += taken;
        size -= taken;
    }
}

// The slot as an input, cut after its first 'usedEntries' entries.
inline std::vector<std::uint8_t> inputOf (const TransmitterSlot& slot, std::size_t usedEntries)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*> (&slot);
    std::vector<std::uint8_t> input;
    for (const auto& [offset, length] : inputOrder())
    {
        const auto taken = offset == offsetof (TransmitterSlot, events) ? std::min (length, usedEntries * sizeof (TransmitterEvent)) : length;
        input.insert (input.end(), bytes + offset, bytes + offset + taken);
        if (taken < length)
            break;
    }
    return input;
}
} // namespace keyferry::fuzzing
