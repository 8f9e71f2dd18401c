#pragma once

#include "SharedTransmitterTable.h"

#include <protocol/clock/BlockClockFile.h>

#include <cstdint>

namespace keyferry
{

// Reading and writing the records of one transmitter slot, each under its own guard (see
// SharedTransmitterTable.h). The readers take any bytes: a damaged record reads as missing.

// A slot's claim, as a plain value.
struct TransmitterClaimCopy
{
    bool held = false;
    char id[IdFieldSize] {};      // always zero-terminated
    char name[NameFieldSize] {};  // always zero-terminated
    std::uint64_t firstEvent = 0;
    std::uint64_t firstBlock = 0;
};

// Any thread. A consistent copy of the claim, or false when its writer keeps writing it.
bool readClaim (const TransmitterClaim& claim, TransmitterClaimCopy& copy) noexcept;

// Control thread of the claimer that has just won 'active': writes the rest of the claim under
// its sequence.
void writeClaim (TransmitterClaim& claim, const char (&id)[IdFieldSize], const char* name, std::uint64_t firstEvent,
                 std::uint64_t firstBlock) noexcept;

// One event entry, as a plain value.
struct EventEntry
{
    std::uint64_t position = 0;
    std::uint64_t block = 0;
    std::uint16_t size = 0;
    std::uint16_t flags = 0;
    std::uint32_t eventSize = 0;
    std::uint8_t data[EventInlineBytes] {};
};

// Audio thread of the holder: writes entry 'index' (into events[index % EventCapacity]).
void writeEntry (TransmitterSlot& slot, std::uint64_t index, const EventEntry& entry) noexcept;

// Any thread: entry 'index' if the ring still holds it and the copy is whole; false when it has
// been overwritten, is being rewritten, or its sizes cannot be (a damaged file).
bool readEntry (const TransmitterSlot& slot, std::uint64_t index, EventEntry& entry) noexcept;

// Audio thread of the holder: writes the clock of block 'index' (into blocks[index % BlockCapacity]).
void writeBlock (TransmitterSlot& slot, std::uint64_t index, const BlockClock& clock, double barStart) noexcept;

// Any thread: the clock of block 'index' if the ring still holds it and the copy is whole.
bool readBlock (const TransmitterSlot& slot, std::uint64_t index, BlockClock& clock, double& barStart) noexcept;

// The claim identifier as the clocks carry it, from the claim's id words.
void claimIdWordsOf (const TransmitterClaimCopy& claim, std::uint64_t (&words)[ClaimIdWords]) noexcept;

} // namespace keyferry
