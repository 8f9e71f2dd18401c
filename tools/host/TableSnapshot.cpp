/*
 * Copies the receiver table and the transmitters' file into plain snapshots: each reader opens its
 * file on its own, loads the two counters and then every slot. When the file cannot be opened or
 * has the wrong size, the snapshot stays invalid with all slots inactive.
 */
#include "TableSnapshot.h"

#include <protocol/transmit/TransmitterFile.h>
#include <protocol/transmit/TransmitterRecords.h>

#include <cstring>

namespace keyferry::host
{

namespace
{
// strnlen stops at the end of the array, so a field that fills it with no terminating zero still
// gives at most 'size' characters.
template <std::size_t size>
std::string textOf (const char (&field)[size])
{
    return std::string (field, ::strnlen (field, size));
}
} // namespace

TableSnapshot TableSnapshot::read (const juce::File& tableFile)
{
    TableSnapshot snapshot;
    const juce::MemoryMappedFile mapping (tableFile, juce::MemoryMappedFile::readOnly, false);

    // A missing file, or one of any other size, is not read at all, because the cast below assumes
    // exactly TableFileSize bytes.
    if (mapping.getData() == nullptr || mapping.getSize() != TableFileSize)
        return snapshot;

    const auto& table = *static_cast<const SharedReceiverTable*> (mapping.getData());
    snapshot.valid = true;
    snapshot.changeCounter = table.changeCounter.load();
    snapshot.activeCount = table.activeCount.load();

    for (std::size_t i = 0; i < snapshot.slots.size(); ++i)
    {
        const auto& slot = table.slots[i];
        snapshot.slots[i] = { slot.active.load() != 0, textOf (slot.id), textOf (slot.name) };
    }

    return snapshot;
}

TableSnapshot TableSnapshot::readTransmitters (const juce::File& transmitterFile)
{
    TableSnapshot snapshot;
    TransmitterFile file;

    if (! file.open (transmitterFile.getFullPathName().toStdString(), false))
        return snapshot;

    snapshot.valid = true;
    snapshot.changeCounter = file.shared()->changeCounter.load();
    snapshot.activeCount = file.shared()->activeCount.load();

    for (std::size_t i = 0; i < snapshot.slots.size(); ++i)
    {
        TransmitterClaimCopy claim;
        // A claim that readClaim cannot copy leaves its slot at the default: inactive, with no id
        // or name.
        if (readClaim (file.shared()->slots[i].claim, claim))
            snapshot.slots[i] = { claim.held, claim.id, claim.name };
    }

    return snapshot;
}

} // namespace keyferry::host
