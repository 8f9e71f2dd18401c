#pragma once

// The byte layout of transmitters.dat, which lives next to receivers.dat: nine transmitter slots,
// each claimed by one Keyferry Transmitter instance that publishes every MIDI event passing
// through it, on its exact sample, to any number of listening programs. JUCE-free C++17, shared
// by the transmitter and every listener; docs/TRANSMITTERS.md describes it for listeners in other
// languages.
//
// Like the other companion files it starts with a magic number, a version and a record size (the
// size of one slot), and has exactly one length; see CompanionFile for laying it out anew.
//
// Who writes what, in slot i:
//   claim.active        the claiming transmitter: compare-exchange 0 -> 1; its release, or a
//                       sweep that found its holder gone, exchanges it with 0.
//   claim (the rest)    the transmitter that won 'active', under the claim's sequence counter
//                       (odd while it writes; a reader retries on an odd or changed count).
//   holder              the holder record of the claim, exactly as in holders.dat: written by the
//                       claimer after its claim, emptied by its release or by a sweep.
//   counters, blocks,   the holder, on its audio thread only. Nobody else writes them, and
//   events              listeners never write anything anywhere in the file.
//   changeCounter,      the claimers and releasers: +1 / -1, +1 at every claim and release.
//   activeCount
//
// The two rings are single-writer, many-reader broadcast rings: the writer never waits for a
// reader and overwrites the oldest entries; a reader keeps its own position and finds out from
// each entry's stamp whether it still holds what it is after. An entry's stamp is its index
// on the slot's count + 1 (0: never written), or BusyStamp while the writer rewrites it. The
// writer stores BusyStamp, then the payload, then the new stamp; the reader loads the stamp, the
// payload, then the stamp again, and takes the payload only where both loads gave the stamp it
// expected. Every field is an atomic of its width, stored with release order and loaded with
// acquire order (a sequence lock as Boehm describes it, without fences, which ThreadSanitizer
// cannot follow; on x86-64 every one of these is a plain move). The counters 'eventsWritten' and
// 'blocksWritten' are stored with release order after the entries they publish.
// The counts run on across claims: a new claim goes on from where the last one stopped, so a
// reader never sees a count go back.

#include <protocol/clock/SharedClockTable.h>
#include <protocol/holders/SharedHolderTable.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace keyferry
{

inline constexpr char TransmitterFileMagic[8] = { 'K', 'F', 'T', 'R', 'A', 'N', 'S', 'M' };
inline constexpr std::uint32_t TransmitterFileVersion = 1;
inline constexpr const char* TransmitterFileName = "transmitters.dat"; // next to receivers.dat

inline constexpr int NumTransmitterSlots = 9;

// An entry's stamp while the writer rewrites it.
inline constexpr std::uint64_t BusyStamp = ~std::uint64_t (0);

// The event ring: one entry per event of up to EventInlineBytes bytes; a longer one (system
// exclusive) takes consecutive entries, EventInlineBytes each, the first flagged eventFirst and the
// last eventLast. The writer publishes no event longer than MaxEventSize bytes, and at most
// MaxEntriesPerBlock entries in one block: what does not fit is counted in 'droppedEvents'.
inline constexpr std::uint32_t EventCapacity = 1024;       // entries, a power of two
inline constexpr std::uint32_t EventInlineBytes = 32;
inline constexpr std::uint32_t MaxEventSize = 4096;        // 128 entries
inline constexpr std::uint32_t MaxEntriesPerBlock = 256;

// The block ring: the clock of each block the holder processed.
inline constexpr std::uint32_t BlockCapacity = 256;        // records, a power of two

// TransmitterEvent::flags
enum TransmitterEventFlag : std::uint16_t
{
    eventFirst = 1u << 0, // the event's first entry
    eventLast = 1u << 1   // its last entry (an event of up to 32 bytes has both)
};

struct TransmitterClaim
{
    std::atomic<std::uint32_t> sequence { 0 };   // odd while the claimer writes the fields below
    std::atomic<std::uint32_t> active { 0 };     // nonzero: held
    std::atomic<std::uint64_t> id[5] {};         // the claim's identifier: text, zero-padded to 40 bytes
    std::atomic<std::uint64_t> name[4] {};       // the transmitter's name: UTF-8, zero-padded to 32 bytes
    std::atomic<std::uint64_t> firstEvent { 0 }; // eventsWritten when the claim began: its first event's index
    std::atomic<std::uint64_t> firstBlock { 0 }; // blocksWritten when the claim began
    std::atomic<std::uint64_t> reserved[4] {};
};

struct TransmitterCounters
{
    std::atomic<std::uint64_t> eventsWritten { 0 }; // entries published in this slot, ever
    std::atomic<std::uint64_t> blocksWritten { 0 }; // block records published in this slot, ever
    std::atomic<std::uint64_t> droppedEvents { 0 }; // events of the current claim not published
    std::atomic<std::uint64_t> reserved[5] {};
};

// The clock of block b, in record b % BlockCapacity: its stamp is b + 1. The clock is a record
// exactly as in clocks.dat (with its own sequence counter), speaking for the transmitter's claim;
// the bar start beside it is covered by the stamp.
struct TransmitterBlock
{
    std::atomic<std::uint64_t> stamp { 0 };
    std::atomic<std::uint64_t> barStart { 0 }; // a double's bits: quarter notes at the last bar start
    BlockClockRecord clock;
};

// A flag of the transmitter's block clocks beside those of ClockFlag: barStart is known.
inline constexpr std::uint32_t clockBarStartKnown = 1u << 8;

// Entry n, in entry n % EventCapacity: its stamp is n + 1.
struct TransmitterEvent
{
    std::atomic<std::uint64_t> stamp { 0 };
    std::atomic<std::uint64_t> position { 0 };    // the event's sample on the holder's count (the clocks' sampleCount)
    std::atomic<std::uint64_t> block { 0 };       // the index of the block it came in
    std::atomic<std::uint16_t> size { 0 };        // bytes in this entry, 1 ... EventInlineBytes
    std::atomic<std::uint16_t> flags { 0 };       // TransmitterEventFlag
    std::atomic<std::uint32_t> eventSize { 0 };   // bytes of the whole event, the same in each of its entries
    std::atomic<std::uint64_t> data[EventInlineBytes / 8] {}; // the bytes, in order
};

struct TransmitterSlot
{
    TransmitterClaim claim;
    HolderRecord holder;
    TransmitterCounters counters;
    TransmitterBlock blocks[BlockCapacity];
    TransmitterEvent events[EventCapacity];
};

struct SharedTransmitterTable
{
    char magic[8] {};
    std::uint32_t version = 0;
    std::uint32_t recordSize = 0; // sizeof (TransmitterSlot)
    std::atomic<std::uint32_t> changeCounter { 0 };
    std::atomic<std::uint32_t> activeCount { 0 };
    std::uint8_t reserved[40] {};
    TransmitterSlot slots[NumTransmitterSlots];
};

inline constexpr std::size_t TransmitterSlotSize = 128 + 128 + 64 + BlockCapacity * 144 + EventCapacity * 64;
inline constexpr std::size_t TransmitterFileSize = 64 + NumTransmitterSlots * TransmitterSlotSize;

static_assert ((EventCapacity & (EventCapacity - 1)) == 0 && (BlockCapacity & (BlockCapacity - 1)) == 0);
static_assert (MaxEventSize % EventInlineBytes == 0 && MaxEventSize / EventInlineBytes <= MaxEntriesPerBlock);
static_assert (MaxEntriesPerBlock <= EventCapacity / 4); // a block's entries never lap its own

static_assert (std::atomic<std::uint16_t>::is_always_lock_free);
static_assert (std::atomic<std::uint32_t>::is_always_lock_free);
static_assert (std::atomic<std::uint64_t>::is_always_lock_free);
static_assert (sizeof (std::atomic<std::uint16_t>) == 2);
static_assert (sizeof (std::atomic<std::uint64_t>) == 8);
static_assert (std::is_standard_layout_v<TransmitterClaim>);
static_assert (std::is_standard_layout_v<TransmitterCounters>);
static_assert (std::is_standard_layout_v<TransmitterBlock>);
static_assert (std::is_standard_layout_v<TransmitterEvent>);
static_assert (std::is_standard_layout_v<TransmitterSlot>);
static_assert (std::is_standard_layout_v<SharedTransmitterTable>);

static_assert (offsetof (TransmitterClaim, active) == 4);
static_assert (offsetof (TransmitterClaim, id) == 8);
static_assert (offsetof (TransmitterClaim, name) == 48);
static_assert (offsetof (TransmitterClaim, firstEvent) == 80);
static_assert (offsetof (TransmitterClaim, firstBlock) == 88);
static_assert (sizeof (TransmitterClaim) == 128);

static_assert (offsetof (TransmitterCounters, eventsWritten) == 0);
static_assert (offsetof (TransmitterCounters, blocksWritten) == 8);
static_assert (offsetof (TransmitterCounters, droppedEvents) == 16);
static_assert (sizeof (TransmitterCounters) == 64);

static_assert (offsetof (TransmitterBlock, barStart) == 8);
static_assert (offsetof (TransmitterBlock, clock) == 16);
static_assert (sizeof (TransmitterBlock) == 144);

static_assert (offsetof (TransmitterEvent, position) == 8);
static_assert (offsetof (TransmitterEvent, block) == 16);
static_assert (offsetof (TransmitterEvent, size) == 24);
static_assert (offsetof (TransmitterEvent, flags) == 26);
static_assert (offsetof (TransmitterEvent, eventSize) == 28);
static_assert (offsetof (TransmitterEvent, data) == 32);
static_assert (sizeof (TransmitterEvent) == 64);

static_assert (offsetof (TransmitterSlot, holder) == 128);
static_assert (offsetof (TransmitterSlot, counters) == 256);
static_assert (offsetof (TransmitterSlot, blocks) == 320);
static_assert (offsetof (TransmitterSlot, events) == 320 + BlockCapacity * 144);
static_assert (sizeof (TransmitterSlot) == TransmitterSlotSize);
static_assert (TransmitterSlotSize == 102720);

static_assert (offsetof (SharedTransmitterTable, version) == 8);
static_assert (offsetof (SharedTransmitterTable, recordSize) == 12);
static_assert (offsetof (SharedTransmitterTable, changeCounter) == 16);
static_assert (offsetof (SharedTransmitterTable, activeCount) == 20);
static_assert (offsetof (SharedTransmitterTable, slots) == 64);
static_assert (sizeof (SharedTransmitterTable) == TransmitterFileSize);
static_assert (TransmitterFileSize == 924544);

} // namespace keyferry
