#pragma once

#include "ProcessIdentity.h"
#include "SharedHolderTable.h"

#include <cstdint>

namespace keyferry
{

// Reading and writing one holder record, wherever it lives: in holders.dat for the receivers'
// slots, in each slot of transmitters.dat for the transmitters'. docs/HOLDERS.md has the rules.

// A claim's identifier as a record names it: the slot's 40-byte id field as 5 words.
using HolderIdWords = std::uint64_t[5];

// Any thread. A consistent copy of the record and the sequence value it was read at, or false
// when its writer keeps writing it.
bool readHolderRecord (const HolderRecord& record, ProcessIdentity& identity, HolderIdWords& claimId,
                       std::uint32_t& sequence) noexcept;

// Any thread. Moves the sequence from the even value 'from' to the odd one after it by
// compare-exchange, writes the fields and leaves the sequence at from + 2. Of two writers that
// read the same value only one writes: false, and nothing written, when the sequence has moved on.
bool writeHolderRecord (HolderRecord& record, std::uint32_t from, const ProcessIdentity& identity,
                        const HolderIdWords& claimId) noexcept;

// Any thread. Empties the record (every field 0) if it still stands at 'from', before its claim
// ends: a claimer that takes the slot next shows the old identifier until it has written its
// own, and a record of the old claim still there would name the old holder for it.
bool emptyHolderRecord (HolderRecord& record, std::uint32_t from) noexcept;

} // namespace keyferry
