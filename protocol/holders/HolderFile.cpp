#include "HolderFile.h"

#include "HolderRecords.h"

#include <cstring>

namespace keyferry
{
namespace
{
using IdWords = HolderIdWords;

void wordsOf (const char (&id)[IdFieldSize], IdWords& words) noexcept
{
    static_assert (sizeof (IdWords) == IdFieldSize);
    std::memcpy (words, id, IdFieldSize);
}
} // namespace

bool HolderFile::open (const std::string& path, bool createIfMissing)
{
    mapped = nullptr;
    const CompanionFile::Layout layout { HolderFileMagic, HolderFileVersion, sizeof (HolderRecord), HolderFileSize };
    if (file.open (path, layout, createIfMissing))
        mapped = static_cast<SharedHolderTable*> (file.data());
    self = currentProcess();
    return mapped != nullptr;
}

HolderFile::OwnRecord HolderFile::recordClaim (int index, const char (&id)[IdFieldSize]) noexcept
{
    OwnRecord own;
    if (mapped == nullptr || index < 0 || index >= NumSlots)
        return own;

    IdWords claimId;
    wordsOf (id, claimId);
    auto& record = mapped->records[index];
    const auto sequence = record.sequence.load (std::memory_order_acquire);
    if (writeHolderRecord (record, sequence, self, claimId))
    {
        own.written = true;
        own.judgeable = self.platform != 0;
        own.sequence = sequence + 2;
    }
    return own;
}

bool HolderFile::forgetOwnClaim (int index, const OwnRecord& own) noexcept
{
    const auto usable = own.written && mapped != nullptr && index >= 0 && index < NumSlots;

    // No sweep frees a claim that no record judgeably names: it is ours to end, whoever may have
    // written over its record.
    if (! own.judgeable)
    {
        if (usable)
            emptyHolderRecord (mapped->records[index], own.sequence);
        return true;
    }

    return usable && emptyHolderRecord (mapped->records[index], own.sequence);
}

HolderFile::Holder HolderFile::holderOf (const SharedReceiverTable& table, int index) const
{
    std::uint32_t sequence = 0;
    return observe (table, index, sequence);
}

HolderFile::Holder HolderFile::observe (const SharedReceiverTable& table, int index, std::uint32_t& sequence) const
{
    Holder holder;

    if (index < 0 || index >= NumSlots)
        return holder;

    const auto& slot = table.slots[index];
    holder.held = slot.active.load() != 0;

    if (! holder.held || mapped == nullptr)
        return holder;

    // The slot's identifier is plain bytes a claimer may be writing: a torn copy matches no
    // record, which leaves the holder unknown.
    char id[IdFieldSize];
    std::memcpy (id, slot.id, IdFieldSize);
    IdWords slotId;
    wordsOf (id, slotId);

    ProcessIdentity identity;
    IdWords claimId;
    if (! readHolderRecord (mapped->records[index], identity, claimId, sequence) || identity.platform == 0
        || std::memcmp (claimId, slotId, sizeof (IdWords)) != 0)
        return holder;

    holder.recorded = true;
    holder.processId = identity.processId;
    holder.liveness = judge (identity);
    return holder;
}

bool HolderFile::releaseIfGone (SharedReceiverTable& table, int index)
{
    std::uint32_t sequence = 0;
    if (observe (table, index, sequence).liveness != Liveness::gone)
        return false;

    // Judging reads the process table, which takes a while. A holder that released the slot and
    // ended in the meantime emptied its record first, and the slot may be a new claimer's by now:
    // only a record untouched since it was read still speaks for the slot. Emptying it from that
    // very sequence value also takes the claim's end from its holder, should it be running after
    // all: its release then finds the record moved on and leaves the slot alone.
    if (! emptyHolderRecord (mapped->records[index], sequence))
        return false;

    // As the holder's own release: only the one that saw it held counts it.
    if (table.slots[index].active.exchange (0) == 0)
        return false;

    table.activeCount.fetch_sub (1);
    table.changeCounter.fetch_add (1);
    return true;
}

int HolderFile::freeDeadHolders (SharedReceiverTable& table)
{
    if (mapped == nullptr || ! file.lock())
        return 0;

    int freed = 0;
    for (int index = 0; index < NumSlots; ++index)
        freed += releaseIfGone (table, index) ? 1 : 0;

    file.unlock();
    return freed;
}

HolderFile::FreeOutcome HolderFile::freeIfGone (SharedReceiverTable& table, int index)
{
    if (mapped == nullptr)
        return FreeOutcome::unknown;

    if (! file.lock())
        return FreeOutcome::busy;

    const auto holder = holderOf (table, index);
    auto outcome = FreeOutcome::unknown;

    if (! holder.held)
        outcome = FreeOutcome::notHeld;
    else if (holder.liveness == Liveness::alive)
        outcome = FreeOutcome::alive;
    else if (holder.liveness == Liveness::gone)
        outcome = releaseIfGone (table, index) ? FreeOutcome::freed : FreeOutcome::notHeld;

    file.unlock();
    return outcome;
}

std::string HolderFile::pathNextTo (const std::string& tablePath)
{
    return CompanionFile::pathNextTo (tablePath, HolderFileName);
}

} // namespace keyferry
