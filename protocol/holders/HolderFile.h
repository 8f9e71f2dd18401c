#pragma once

#include "ProcessIdentity.h"
#include "SharedHolderTable.h"

#include <protocol/companion/CompanionFile.h>

#include <protocol/table/SharedReceiverTable.h>

#include <string>

namespace keyferry
{

// holders.dat, mapped: who holds each slot of receivers.dat, and freeing the slots of holders
// that are provably gone. JUCE-free, used by the receiver and by peers (keyferry list and free).
//
// Freeing happens only under the file's lock (an exclusive flock on holders.dat), which every
// process that frees takes: so between judging a claim dead and releasing it nobody else can
// release that slot, and with its holder dead nobody else can claim it, and exactly one process
// frees each dead claim. Claims and releases take no lock. A record names a claim only while that
// claim holds its slot: whoever ends a claim (its holder's release, a sweep) empties the record
// first, so a claim racing a sweep, whose slot shows the previous identifier until it has written
// its own, finds no record to be judged by and is left alone. Emptying starts with a
// compare-exchange of the record's sequence from the value it had while it named the claim, so
// of a holder's release and a sweep only one ends a recorded claim: a holder wrongly taken for
// gone finds its claim ended and does not release the slot, which may be a new claim's by then.
class HolderFile
{
public:
    // Maps the file at 'path'. A receiver creates it (createIfMissing), or lays it out anew where
    // it holds something else than a holder table; a peer only opens one that is there. A file
    // of another version is left as it is, and then nothing is recorded or freed.
    bool open (const std::string& path, bool createIfMissing);
    void close() noexcept { file.close(); mapped = nullptr; }
    bool isOpen() const noexcept { return mapped != nullptr; }

    // What a holder keeps of the record of its claim, to end the claim with.
    struct OwnRecord
    {
        bool written = false;       // the record was written for this claim
        bool judgeable = false;     // and names this process so that a sweep may judge and free it
        std::uint32_t sequence = 0; // the record's sequence value right after it was written
    };

    // Message thread of the holder. Records the calling process as the holder of the claim of
    // slot 'index' under the identifier 'id' (the slot's id field), once the claim is complete
    // and counted: a sweep that frees a recorded claim uncounts it. A process killed between its
    // claim and this record leaves a claim nobody can judge, so that slot stays held; the claim
    // and the record are a few dozen stores apart. A process whose /proc or start time others
    // cannot rely on (see currentProcess) records itself as unknown.
    OwnRecord recordClaim (int index, const char (&id)[IdFieldSize]) noexcept;

    // Message thread of the holder, before it releases slot 'index': empties the claim's record
    // by moving its sequence on from the value 'own' holds, which takes the claim's end from any
    // sweep. False when the record has moved on already: a sweep has freed the claim (it took
    // this process for gone), the slot may be another claim's by now, and the holder must leave
    // it alone. A process killed between this and its release leaves a slot nobody can judge, as
    // above.
    bool forgetOwnClaim (int index, const OwnRecord& own) noexcept;

    struct Holder
    {
        bool held = false;
        bool recorded = false;        // a record of this very claim exists
        std::uint64_t processId = 0;  // as the record names it
        Liveness liveness = Liveness::unknown;
    };

    // What is known of the holder of slot 'index' now.
    Holder holderOf (const SharedReceiverTable& table, int index) const;

    // Frees every held slot whose holder is provably gone, as its holder's release would have:
    // exchange 'active' with 0, then the counters. Returns how many; 0 when the lock cannot be
    // had within a second (a frozen process holding it must not freeze a host's claim).
    int freeDeadHolders (SharedReceiverTable& table);

    enum class FreeOutcome
    {
        freed,
        notHeld,
        alive,     // the holder runs
        unknown,   // no record of this claim, or one that cannot be judged from here
        busy       // the lock could not be had
    };

    // Frees slot 'index' if, and only if, its holder is provably gone.
    FreeOutcome freeIfGone (SharedReceiverTable& table, int index);

    // Where the file lives next to the given receivers.dat.
    static std::string pathNextTo (const std::string& tablePath);

private:
    // holderOf, with the sequence value of the record it judged by.
    Holder observe (const SharedReceiverTable& table, int index, std::uint32_t& sequence) const;
    bool releaseIfGone (SharedReceiverTable& table, int index);

    CompanionFile file;
    SharedHolderTable* mapped = nullptr;
    ProcessIdentity self; // read once at open: a claim's record is then a few stores
};

} // namespace keyferry
