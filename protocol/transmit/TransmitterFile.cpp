#include "TransmitterFile.h"

#include "TransmitterRecords.h"

#include <protocol/holders/HolderRecords.h>

#include <cstring>

namespace keyferry
{
namespace
{
void wordsOf (const char (&id)[IdFieldSize], HolderIdWords& words) noexcept
{
    static_assert (sizeof (HolderIdWords) == IdFieldSize);
    std::memcpy (words, id, IdFieldSize);
}
} // namespace

bool TransmitterFile::open (const std::string& path, bool createIfMissing)
{
    table = nullptr;
    const CompanionFile::Layout layout { TransmitterFileMagic, TransmitterFileVersion, sizeof (TransmitterSlot),
                                         TransmitterFileSize };
    if (file.open (path, layout, createIfMissing))
        table = static_cast<SharedTransmitterTable*> (file.data());
    self = currentProcess();
    return table != nullptr;
}

void TransmitterFile::close() noexcept
{
    file.close();
    table = nullptr;
}

int TransmitterFile::claim (const char (&id)[IdFieldSize], const char* name, OwnClaim& own) noexcept
{
    own = {};
    if (table == nullptr)
        return -1;

    // Slots whose holders died without releasing them are free again before the lowest is taken.
    freeDeadHolders();

    for (int index = 0; index < NumTransmitterSlots; ++index)
    {
        auto& slot = table->slots[index];
        std::uint32_t expected = 0;

        if (! slot.claim.active.compare_exchange_strong (expected, 1))
            continue;

        // The counts go on from where the last claim left them, so that no listener sees them go back.
        const auto firstEvent = slot.counters.eventsWritten.load (std::memory_order_acquire);
        const auto firstBlock = slot.counters.blocksWritten.load (std::memory_order_acquire);
        writeClaim (slot.claim, id, name, firstEvent, firstBlock);
        slot.counters.droppedEvents.store (0, std::memory_order_release);
        table->activeCount.fetch_add (1);
        table->changeCounter.fetch_add (1);

        // Last, as for receivers: a sweep that frees a recorded claim uncounts it.
        own.index = index;
        std::memcpy (own.id, id, IdFieldSize);
        HolderIdWords claimId;
        wordsOf (id, claimId);
        const auto sequence = slot.holder.sequence.load (std::memory_order_acquire);
        if (writeHolderRecord (slot.holder, sequence, self, claimId))
        {
            own.recorded = true;
            own.judgeable = self.platform != 0;
            own.recordSequence = sequence + 2;
        }
        return index;
    }

    return -1;
}

void TransmitterFile::release (OwnClaim& own) noexcept
{
    const auto index = own.index;
    own.index = -1;

    if (table == nullptr || index < 0 || index >= NumTransmitterSlots)
        return;

    auto& slot = table->slots[index];
    TransmitterClaimCopy current;
    if (! readClaim (slot.claim, current) || std::memcmp (current.id, own.id, IdFieldSize - 1) != 0)
        return;

    // A claim no record judgeably names is ours to end whoever wrote over its record; one that a
    // record names is ours only while the record is still the one we left.
    const auto emptied = own.recorded && emptyHolderRecord (slot.holder, own.recordSequence);
    if (own.judgeable && ! emptied)
        return;

    if (slot.claim.active.exchange (0) != 0)
    {
        table->activeCount.fetch_sub (1);
        table->changeCounter.fetch_add (1);
    }
}

Liveness TransmitterFile::judgeSlot (int index, std::uint32_t& sequence) const
{
    const auto& slot = table->slots[index];
    TransmitterClaimCopy current;
    if (! readClaim (slot.claim, current) || ! current.held)
        return Liveness::unknown;

    ProcessIdentity identity;
    HolderIdWords recordId;
    HolderIdWords slotId;
    wordsOf (current.id, slotId);
    if (! readHolderRecord (slot.holder, identity, recordId, sequence) || identity.platform == 0
        || std::memcmp (recordId, slotId, sizeof (HolderIdWords)) != 0)
        return Liveness::unknown;

    return judge (identity);
}

Liveness TransmitterFile::holderOf (int index) const
{
    std::uint32_t sequence = 0;
    return table != nullptr && index >= 0 && index < NumTransmitterSlots ? judgeSlot (index, sequence) : Liveness::unknown;
}

bool TransmitterFile::releaseIfGone (int index)
{
    std::uint32_t sequence = 0;
    if (judgeSlot (index, sequence) != Liveness::gone)
        return false;

    // Only a record untouched since it was judged still speaks for the slot; emptying it from
    // that value also takes the claim's end from its holder, should it run after all.
    auto& slot = table->slots[index];
    if (! emptyHolderRecord (slot.holder, sequence))
        return false;

    if (slot.claim.active.exchange (0) == 0)
        return false;

    table->activeCount.fetch_sub (1);
    table->changeCounter.fetch_add (1);
    return true;
}

int TransmitterFile::freeDeadHolders()
{
    if (table == nullptr || ! file.lock())
        return 0;

    int freed = 0;
    for (int index = 0; index < NumTransmitterSlots; ++index)
        freed += releaseIfGone (index) ? 1 : 0;

    file.unlock();
    return freed;
}

} // namespace keyferry
