#pragma once

#include "SharedTransmitterTable.h"

#include <protocol/companion/CompanionFile.h>
#include <protocol/holders/ProcessIdentity.h>

#include <string>

namespace keyferry
{

// transmitters.dat, mapped: claiming and releasing its slots under the holder rules of
// docs/HOLDERS.md, with each claim's holder record in its own slot, and freeing the slots of
// holders that are provably gone under the file's lock. JUCE-free; the transmitter plug-in claims
// through it, and a listener maps the file through it without ever writing.
class TransmitterFile
{
public:
    // A transmitter creates the file (createIfMissing), or lays it out anew where it holds
    // something else; a listener only maps one that is there. A file of another version is left
    // as it is and nothing in it is used.
    bool open (const std::string& path, bool createIfMissing);
    void close() noexcept;
    bool isOpen() const noexcept { return table != nullptr; }

    SharedTransmitterTable* shared() const noexcept { return table; }

    // What a claimer keeps of its claim, to end it with.
    struct OwnClaim
    {
        int index = -1;
        char id[IdFieldSize] {};
        bool recorded = false;          // the holder record was written for this claim
        bool judgeable = false;         // and names this process so that a sweep may judge it
        std::uint32_t recordSequence = 0;
    };

    // Control thread. Frees the slots of holders that are provably gone, then claims the lowest
    // free slot under the identifier 'id' and 'name' (cut to 31 bytes), and records this process
    // as its holder. The claim's index, or -1 when unmapped or every slot is held.
    int claim (const char (&id)[IdFieldSize], const char* name, OwnClaim& own) noexcept;

    // Control thread, after the claim's last block: frees the slot if it still holds this claim.
    // A sweep that took this process for gone may have freed it already; then it is left alone.
    void release (OwnClaim& own) noexcept;

    // Frees every held slot whose holder is provably gone, as its own release would. How many;
    // 0 when the lock cannot be had within a second.
    int freeDeadHolders();

    // Any thread. What is known of the holder of slot 'index' now.
    Liveness holderOf (int index) const;

    static std::string pathNextTo (const std::string& tablePath) { return CompanionFile::pathNextTo (tablePath, TransmitterFileName); }

private:
    Liveness judgeSlot (int index, std::uint32_t& sequence) const;
    bool releaseIfGone (int index);

    CompanionFile file;
    SharedTransmitterTable* table = nullptr;
    ProcessIdentity self; // read once at open: a claim's record is then a few stores
};

} // namespace keyferry
