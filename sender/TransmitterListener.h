#pragma once

#include "ListenResult.h"

#include <protocol/clock/BlockClockFile.h>
#include <protocol/transmit/TransmitterFile.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace keyferry
{

// What a listener sees of one transmitter slot.
struct TransmitterStatus
{
    int index = -1;
    bool held = false;
    std::string id;
    std::string name;
    std::uint64_t eventsWritten = 0; // entries the slot has published, ever
    std::uint64_t droppedEvents = 0; // events its holder could not publish under this claim
};

// One event a transmitter published, as a listener hears it.
struct HeardEvent
{
    std::uint64_t index = 0;    // its first entry's index on the slot's count
    std::uint64_t position = 0; // its sample on the transmitter's count (the clock's sampleCount + offset)
    std::uint64_t block = 0;    // the index of the block it came in
    std::vector<std::uint8_t> bytes;

    // Its block's clock; false when the block ring no longer holds it (a listener more than
    // BlockCapacity blocks behind).
    bool hasClock = false;
    BlockClock clock;
    double barStart = 0.0; // quarter notes at the bar's start, with clockBarStartKnown

    // Samples into its block.
    std::uint64_t offsetInBlock() const noexcept { return hasClock ? position - clock.sampleCount : 0; }

    // When it sounds on this machine's monotonic clock (nanoseconds), where it has a clock.
    bool monotonicNanos (std::uint64_t& nanos) const noexcept;

    // Its place in the host's quarter notes, where the host gives a tempo and a position.
    bool quarterNotes (double& ppq) const noexcept;
};

// What one poll heard.
struct Heard
{
    std::vector<HeardEvent> events;
    std::uint64_t lost = 0; // entries lost since the previous poll: overwritten before they were read
};

// A listening program's view of transmitters.dat: lists the transmitters, attaches to one and
// reads what it publishes. It maps an existing file only and never writes to it; any bytes in
// it, a writer killed mid-write or one lapping the listener included, give at worst lost events,
// never a torn one and never a read outside the mapping. One object per listening thread: the
// transmitter cannot wake anybody, so waitFor polls.
class TransmitterListener
{
public:
    enum class StartAt
    {
        now,       // what the transmitter publishes from now on
        claimStart // from the start of its claim, as far as the ring still holds it
    };

    // ok, noTransmitters (no file) or fileUnavailable.
    ListenResult open (const std::string& path = defaultPath());
    void close() noexcept;
    bool isOpen() const noexcept { return file.isOpen(); }

    std::array<TransmitterStatus, NumTransmitterSlots> transmitters() const;

    // Attaches to the transmitter holding slot 'index' (0-8) now.
    ListenResult attach (int index, StartAt from = StartAt::now);
    void detach() noexcept { attached = -1; }
    int attachedIndex() const noexcept { return attached; }
    const std::string& transmitterId() const noexcept { return claimId; }

    // Any thread that owns this object. Replaces 'heard' with what has been published since the
    // last poll, in order. transmitterChanged once the claim has ended and its last events have
    // been delivered; notAttached before attach.
    ListenResult poll (Heard& heard);

    // Polls every 'interval' until something is heard or 'timeout' has passed (then ok with
    // nothing heard). A listener hears an event up to one interval, plus the system's timer
    // slack, after the transmitter published it.
    ListenResult waitFor (std::chrono::nanoseconds timeout, Heard& heard,
                          std::chrono::nanoseconds interval = std::chrono::milliseconds (1));

    // The clock of the latest block the attached transmitter processed, and the block's index
    // where 'block' is given; false before its first.
    bool latestClock (BlockClock& clock, double& barStart, std::uint64_t* block = nullptr) const;

    // transmitters.dat next to the receivers' table file of this system.
    static std::string defaultPath();

private:
    const TransmitterSlot* slot() const noexcept;
    bool clockOf (std::uint64_t block, HeardEvent& event);
    void keepAttachedClaimsEvents (Heard& heard) const;

    TransmitterFile file;
    int attached = -1;
    std::string claimId;
    std::uint64_t claimWords[ClaimIdWords] {};
    std::uint64_t next = 0; // the index of the next entry to read
    bool ended = false;     // the claim has ended and its last events have been delivered

    // The last block clock read, for the events of the same block.
    bool cachedValid = false;
    std::uint64_t cachedBlock = 0;
    BlockClock cachedClock;
    double cachedBarStart = 0.0;
};

} // namespace keyferry
