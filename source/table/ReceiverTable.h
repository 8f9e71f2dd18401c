#pragma once

#include "RingReader.h"

#include <protocol/holders/HolderFile.h>
#include <protocol/table/SharedReceiverTable.h>

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <memory>

namespace keyferry
{

// The receiver's side of receivers.dat: finds or creates the file, maps it, claims and releases
// slots, takes a slot's reset request and drains a slot's ring into a MidiBuffer.
//
// Everything about a slot lives in the mapping, where other receivers and the sending peers see
// it; of its own it keeps only what it needs to know a claim of its own again when it releases:
// the identifier it claimed under and the holder record it wrote. It takes no lock on the audio
// thread and reports failures only through its results: -1, false, or a table that stays unmapped.
class ReceiverTable
{
public:
    // Message thread (as a member of the processor). Opens and maps the table file; a failure
    // leaves the table unmapped for its whole life.
    ReceiverTable();

    // Unmaps the file. Releases no slot: the owner gives its slot back first.
    ~ReceiverTable();

    // Control thread. Frees the slots of holders that are provably gone (see HolderFile), then
    // claims the lowest free slot under a fresh identifier and the given name (cut to 31 bytes
    // of UTF-8) and records this process as its holder; returns its index, or -1 when unmapped
    // or all slots are held.
    int RegisterReceiver (const juce::String& name);

    // Control thread. Frees the slot if it still holds this table's claim, and counts that. A
    // sweep that took this process for gone may have freed it (and another instance claimed it):
    // then it is left as it is.
    void UnregisterReceiver (int slotIndex);

    // Audio thread. Takes the slot's reset request, clearing it; true if one was pending.
    bool TakeResetRequest (int slotIndex);

    // Audio thread. Adds the slot's unread messages to the buffer; true if readPos moved.
    bool ReadMidi (int slotIndex, juce::MidiBuffer& buffer);

    // Audio thread. ReadMidi with the ring's markers (see drainRingInTime): timed messages come
    // out in their block or wait in 'waiting', a reset marker silences in ring order.
    bool ReadMidiInTime (int slotIndex, juce::MidiBuffer& buffer, WaitingMessages& waiting, const DrainBlock& block,
                         DrainOutcome& outcome);

    // Control thread. The identifier of the slot's current claim; false when unmapped.
    bool CopyClaimId (int slotIndex, char (&id)[IdFieldSize]) const;

    bool isMapped() const noexcept { return sharedTable != nullptr; }

    // Where the table file lives for the current user.
    static juce::File getTableFile();

private:
    void Open();
    void Close();

    ReceiverSlot* slotAt (int slotIndex) const noexcept;

    // A claim this table made, as it knows it again at its release. Control thread only.
    struct OwnClaim
    {
        bool held = false;
        char id[IdFieldSize] {};
        HolderFile::OwnRecord record;
    };

    std::unique_ptr<juce::MemoryMappedFile> mappedFile;
    SharedReceiverTable* sharedTable = nullptr;
    HolderFile holders; // holders.dat next to the table
    OwnClaim claims[NumSlots];

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ReceiverTable)
};

} // namespace keyferry
