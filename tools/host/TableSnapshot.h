#pragma once

#include <protocol/table/SharedReceiverTable.h>
#include <protocol/transmit/SharedTransmitterTable.h>

#include <juce_core/juce_core.h>

#include <array>
#include <string>

namespace keyferry::host
{

// A plain copy of what the table file (or the transmitters' file) says, read through a mapping
// of its own.
struct TableSnapshot
{
    struct Slot
    {
        bool active = false;
        std::string id, name;
    };

    bool valid = false;
    std::uint32_t changeCounter = 0, activeCount = 0;
    std::array<Slot, NumSlots> slots;
    static_assert (NumSlots == NumTransmitterSlots);

    static TableSnapshot read (const juce::File& tableFile);

    // The same of transmitters.dat: its nine slots' claims.
    static TableSnapshot readTransmitters (const juce::File& transmitterFile);
};

} // namespace keyferry::host
