#pragma once

#include "BlockClockFit.h"

#include <protocol/clock/BlockClockFile.h>
#include <sender/SenderTable.h>

#include <juce_osc/juce_osc.h>

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace keyferry::cli
{

// When a datagram came off the socket: on the monotonic clock, from which a message without a
// time tag is placed, and on the wall clock, against which time tags are read.
struct OscArrival
{
    std::uint64_t monotonic;
    double unixSeconds;

    // Both clocks, read one right after the other.
    static OscArrival now();
};

// How `keyferry osc` places what carries no time of its own.
struct OscTiming
{
    // Untagged messages play this long after they arrived; none: each receiver's block length
    // plus defaultLatencyMargin, fixed when first used for its claim.
    std::optional<double> latencySeconds;

    // Untagged messages go as soon as possible, at the start of the receiver's next block.
    bool asDue = false;

    // Where receivers.dat is, for opening it (and clocks.dat beside it) once a receiver has made
    // them; empty: the router takes the files as they are.
    std::string tablePath;

    static constexpr double defaultLatencyMargin = 0.002;
};

// Turns OSC messages and bundles into MIDI in receivers. handle() runs on the OSC receiver's
// thread and only queues; pump(), on one other thread, writes into the rings. Each receiver has a
// queue of its own: a receiver that stops reading (its host stopped, the plug-in bypassed) holds
// back its own messages, once its ring is full, and nobody else's. A receiver holding messages
// until their sample reads its ring in order, so each message waits in its queue until it is due
// within a short lookahead and one block, which the receiver takes whole when the block starts.
//
// Address space: /keyferry/N/KIND for receiver N (1-9), /keyferry/KIND for the receiver given
// on the command line. KIND and its arguments (int32, or float32 rounded to the nearest whole
// number):
//     note_on CHANNEL KEY VELOCITY    note_off CHANNEL KEY [VELOCITY]    cc CHANNEL CONTROLLER VALUE
//     program CHANNEL PROGRAM         pitch_bend CHANNEL VALUE (-8192 to 8191)
//     raw BLOB (one complete MIDI message; an OSC MIDI-message argument arrives as one)    panic
// Channels are 1-16. A message outside a bundle, or in a bundle tagged "immediately", plays a
// fixed latency after it arrived (see OscTiming), on the receiver's sample for that moment: every
// such message is as late as every other, whenever in the receiver's block it came. A bundle
// tagged with a moment ahead plays on the receiver's sample for that moment; one already past
// plays at once. Samples come from the block clock the receiver publishes; a receiver without
// one gets everything as due. A packet can do nothing but send MIDI to receivers.
class OscRouter
{
public:
    // Why something was dropped.
    enum Drop
    {
        unknownAddress,
        badArguments,
        notHeld,     // no receiver holds that number
        ringFull,    // unused as a drop: a full ring holds its receiver's queue back (see waits())
        malformed,   // not OSC at all (counted by the command's error handler)
        flooded,     // more waiting for one receiver than its queue holds
        numDrops
    };

    OscRouter (SenderTable& table, BlockClockFile& clocks, int defaultReceiver, OscTiming timing = {});

    // The OSC receiver's thread.
    void handle (const juce::OSCMessage& message, OscArrival arrival = OscArrival::now()) { route (message, std::nullopt, arrival); }
    void handle (const juce::OSCBundle& bundle, OscArrival arrival = OscArrival::now()) { route (bundle, 0, arrival); }

    // The OSC receiver's thread: one datagram as it came off the socket, checked and read by
    // readOscPacket, then routed; what is not OSC is counted.
    void handleDatagram (const void* data, std::size_t size, OscArrival arrival = OscArrival::now());

    // The writing thread: writes what is due into the rings.
    void pump() { pump (monotonicNanos()); }

    // The same as of 'now' on the monotonic clock, which the thread has just read.
    void pump (std::uint64_t now);

    // The writing thread: what to tell the user once, in the order it happened (the latency
    // chosen for a receiver), since the last call.
    std::vector<juce::String> takeNotices();

    // How far ahead of its moment a message goes into the ring; for a receiver that holds
    // messages until their sample, a block more (see leadFor).
    static constexpr std::uint64_t lookaheadNanos = 20'000'000;

    // A block clock that says its block is longer than this (no host plays such blocks) is
    // taken as saying this.
    static constexpr double longestBlockSeconds = 0.25;

    // How long a new claim's messages wait for a block clock that says it reads markers before
    // they go as due; one that says so later is followed from then on.
    static constexpr std::uint64_t timedPatienceNanos = 200'000'000;

    // How often receivers.dat and clocks.dat are looked for while they are not open.
    static constexpr std::uint64_t reopenNanos = 100'000'000;

    void countMalformed() noexcept { drops[malformed].fetch_add (1); }

    // Any thread.
    long sent() const noexcept { return sentMessages.load(); }
    // What the receivers counted as late (their block clocks' lateMessages, since this router
    // first wrote to each claim), and for a receiver without a clock, what was tagged with a
    // moment already past when it went.
    long late() const noexcept { return lateMessages.load(); }
    long waits() const noexcept { return ringFullWaits.load(); } // times a full ring held its receiver's queue back
    long dropped (Drop reason) const noexcept { return drops[reason].load(); }
    juce::String status() const;

    // The receivers this router sent to, for silencing them at the end (1-9).
    std::vector<int> receiversPlayed() const;

    // Bundles nested deeper than this are dropped.
    static constexpr int maxNesting = 8;

    // Messages waiting for one receiver at most; past that a flood is dropped, not hoarded.
    static constexpr std::size_t maxQueued = 65536;

private:
    // A message waiting to go: tagged, until its tag's moment; untagged, until its arrival plus
    // the receiver's latency (both on the monotonic clock).
    struct Pending
    {
        std::uint64_t moment; // tagged: the tag's; untagged: the arrival
        std::uint64_t sequence;
        bool panic;
        bool tagged;
        std::vector<std::uint8_t> bytes;
    };

    // One receiver's messages: the untagged in arrival order, which is their order to play in as
    // each plays the same latency after its arrival, and the tagged in a heap on (moment, sequence).
    struct Queue
    {
        std::deque<Pending> untagged;
        std::vector<Pending> tagged;
        std::size_t size() const noexcept { return untagged.size() + tagged.size(); }
    };

    enum class Timing
    {
        undecided, // a new claim whose clock has not said yet whether it reads markers
        asDue,
        timed      // the receiver holds messages until their sample for this claim
    };

    struct Target
    {
        std::optional<ReceiverLink> link;
        Timing timing = Timing::asDue;
        std::uint64_t decideBy = 0;       // undecided: as due after this
        bool played = false;
        BlockClockFit fit;                // its samples on the monotonic clock
        std::uint64_t reached = 0;        // timed: the first sample of the latest block it published
        std::uint64_t blockNanos = 0;     // timed: how long that block lasts
        double blockRate = 0.0;           // timed: the rate that block was played at
        std::uint32_t blockLength = 0;    // timed: and its length
        std::optional<std::uint64_t> latencyNanos;   // untagged messages: fixed at first use
        std::optional<std::uint64_t> lateAtFirstWrite; // the receiver's late count before this router's first timed write
        std::uint64_t lateSince = 0;                  // and what it counted since
    };

    void route (const juce::OSCBundle& bundle, int depth, OscArrival arrival);
    void route (const juce::OSCMessage& message, std::optional<juce::uint64> timeTag, OscArrival arrival);
    void enqueue (int receiver, std::vector<std::uint8_t> bytes, bool panic, std::optional<juce::uint64> timeTag, OscArrival arrival);
    void openFiles (std::uint64_t now, bool wanted); // wanted: messages wait to go
    void pumpReceiver (int receiver, std::uint64_t now);
    Target* targetFor (int receiver, std::uint64_t now); // none: no receiver holds that number
    bool readClock (const Target& target, BlockClock& clock) const;
    void follow (Target& target, const BlockClock& clock); // a clock its receiver published
    std::optional<std::int64_t> sampleFor (Target& target, std::uint64_t moment);
    std::uint64_t latencyFor (Target& target, int receiver);
    std::uint64_t dueAt (Target* target, int receiver, const Pending& pending);
    bool deliver (Target& target, const Pending& pending, std::uint64_t now); // false: the ring is full, try again later
    void countLate();

    // How far ahead of its moment a message for the target goes into the ring. A receiver that
    // holds messages until their sample takes a block's messages when the block starts, up to a
    // whole block before their moment, so they must be there by then.
    static std::uint64_t leadFor (const Target& target)
    {
        return lookaheadNanos + (target.timing == Timing::timed ? target.blockNanos : 0);
    }

    SenderTable& table;
    BlockClockFile& clocks;
    int defaultReceiver;
    OscTiming timing;
    std::uint64_t nextOpenAttempt = 0;      // the writing thread's, like everything down to the lock
    std::array<Target, NumSlots> targets;
    std::vector<juce::String> notices;
    long lateOfEarlierClaims = 0, lateAsDue = 0;
    std::mutex queueLock;
    std::array<Queue, NumSlots> queues;     // under queueLock
    std::uint64_t arrivals = 0;             // under queueLock
    std::atomic<long> sentMessages { 0 }, lateMessages { 0 }, ringFullWaits { 0 };
    std::atomic<long> drops[numDrops] {};
};

} // namespace keyferry::cli
