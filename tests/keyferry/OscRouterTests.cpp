// The OSC address space into a receiver's ring: each kind of message, what is dropped and why,
// time-tagged bundles placed on the receiver's samples in time order, untagged messages at a
// constant latency, and each receiver's queue apart from the others'. Time is simulated: every
// datagram's arrival and every pump carry their moment, so nothing depends on the machine's load.

#include "../support/RingMessages.h"
#include "../support/TemporaryHome.h"

#include <OscRouter.h>
#include <table/RingReader.h>

#include <protocol/table/RingMarkers.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <chrono>
#include <optional>
#include <cmath>
#include <cstring>
#include <thread>

using namespace keyferry;
using namespace keyferry::cli;

namespace
{
using Bytes = std::vector<std::uint8_t>;

// A message as the receiver will read it: its position is the sample a play-at marker before it
// names, where it has one.
struct Written
{
    std::int64_t position;
    Bytes bytes;
    bool operator== (const Written& other) const { return position == other.position && bytes == other.bytes; }
};

std::ostream& operator<< (std::ostream& stream, const Written& written)
{
    stream << "{" << written.position << ":";
    for (const auto b : written.bytes)
        stream << " " << std::hex << int (b) << std::dec;
    return stream << "}";
}

class OscRouting : public ::testing::Test
{
protected:
    // A table in which receiver 1 is held, as a running plug-in would leave it.
    OscRouting()
    {
        juce::MemoryBlock image (keyferry::TableFileSize, true);
        auto& slot = static_cast<keyferry::SharedReceiverTable*> (image.getData())->slots[0];
        slot.active = 1;
        std::strcpy (slot.id, claimId);
        const juce::File file (keyferry::MappedTableFile::defaultPath());
        EXPECT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        EXPECT_TRUE (file.replaceWithData (image.getData(), image.getSize()));
        EXPECT_EQ (table.open (file.getFullPathName().toStdString()), keyferry::SendResult::ok);
    }

    // What the router wrote into a receiver's ring (receiver 1's unless told), message by message.
    std::vector<Written> ring (int slotIndex = 0) const { return ringOf (table.image()->slots[slotIndex]); }

    static std::vector<Written> ringOf (const keyferry::ReceiverSlot& slot)
    {
        std::vector<Written> written;
        for (const auto& message : ringMessages (slot))
            written.push_back ({ message.playAt ? static_cast<std::int64_t> (*message.playAt) : message.samplePosition, message.bytes });
        return written;
    }

    void handleAndPump (const juce::OSCMessage& message)
    {
        router.handle (message);
        router.pump();
    }

    // A receiver's clock (receiver 1's unless told) as its block would publish it, saying it reads
    // markers: the block of 'blockLength' samples that began at 'blockStartNanos' (now
    // unless told), 'sampleCount' samples into the claim; and the router's clocks.dat open.
    // 'late': the timed messages it has counted late under the claim.
    void publishReceiverClock (double sampleRate, std::uint64_t sampleCount = 1'000'000, int slot = 0,
                               std::uint32_t blockLength = 48, std::uint64_t blockStartNanos = keyferry::monotonicNanos(),
                               std::uint64_t late = 0, const char* claim = nullptr)
    {
        const auto path = keyferry::BlockClockFile::pathNextTo (keyferry::MappedTableFile::defaultPath());
        if (! clocks.isOpen())
        {
            ASSERT_TRUE (receiverClocks.open (path, true));
            ASSERT_TRUE (clocks.open (path, false));
        }

        char id[keyferry::IdFieldSize] {};
        std::strcpy (id, claim != nullptr ? claim : claimIds[slot]);
        keyferry::BlockClock clock;
        keyferry::claimIdWords (id, clock.claimId);
        clock.flags = keyferry::clockReadsMarkers;
        clock.lateMessages = late;
        clock.sampleRate = sampleRate;
        clock.blockLength = blockLength;
        clock.blockStartNanos = blockStartNanos;
        clock.sampleCount = sampleCount;
        keyferry::publish (receiverClocks.shared()->clocks[slot], clock);
    }

    // Receiver 2 held too, under a claim of its own.
    void holdSecondReceiver()
    {
        auto& slot = table.image()->slots[1];
        std::strcpy (slot.id, claimIds[1]);
        slot.active = 1;
    }

    // A receiver's block: its first sample on the claim's count, and its length.
    struct Block
    {
        std::uint64_t firstSample;
        int numSamples;
    };

    // What the receiver in 'slot' plays in the block given, as it drains its ring and what waits
    // for its time: (offset in the block, bytes).
    std::vector<Written> receiverPlays (int slot, const Block& block, std::uint64_t& late)
    {
        juce::MidiBuffer buffer;
        keyferry::DrainOutcome drained;
        keyferry::drainRingInTime (table.image()->slots[slot], buffer, waiting[static_cast<std::size_t> (slot)],
                                   { block.firstSample, block.numSamples, 48000 * 60 }, drained);
        late += drained.late;
        std::vector<Written> played;
        for (const auto metadata : buffer)
            played.push_back ({ metadata.samplePosition, Bytes (metadata.data, metadata.data + metadata.numBytes) });
        return played;
    }

    // A receiver driven in simulated time: slot r is the r-th of those given to simulate().
    struct Simulated
    {
        double rate;
        std::uint32_t blockLength;
        std::uint64_t count;   // the first sample of the block it published first
        bool drains = true;    // false: its host stopped, and it neither reads nor publishes
        std::vector<Written> played {}; // on its own count
        std::uint64_t late = 0;         // what it counted late under its claim
        const char* claim = nullptr;    // its slot's claim unless told

        std::uint64_t blockStart (std::uint64_t start, int block) const
        {
            return start + static_cast<std::uint64_t> (std::llround (block * 1.0e9 * blockLength / rate));
        }
    };

    // Something that happens at a moment: a datagram arriving, most often.
    struct Happening
    {
        std::uint64_t at;
        std::function<void()> act;
    };

    // From 'start', when each receiver publishes its first block, until 'end': the happenings at
    // their moments, and each receiver's blocks when they are due, in time order. At a block's
    // start the router pumps (it pumps far more often in the tool, which changes nothing here:
    // what is due in the block is due by its start), then the receiver drains the block and
    // publishes its clock, with what it counted late.
    // 'pumpsAtBlocks' false: the router pumps only when a happening says so (a router held up).
    void simulate (std::vector<Simulated>& receivers, std::uint64_t start, std::uint64_t end, std::vector<Happening> happenings,
                   OscRouter& routerToUse, bool pumpsAtBlocks = true)
    {
        for (std::size_t r = 0; r < receivers.size(); ++r)
            publishReceiverClock (receivers[r].rate, receivers[r].count, static_cast<int> (r), receivers[r].blockLength, start,
                                  receivers[r].late, receivers[r].claim);

        struct Step
        {
            std::uint64_t at;
            int receiver; // -1: a happening
            int index;    // its block, or which happening
        };
        std::vector<Step> steps;
        for (std::size_t r = 0; r < receivers.size(); ++r)
            for (int block = 1; receivers[r].drains && receivers[r].blockStart (start, block) <= end; ++block)
                steps.push_back ({ receivers[r].blockStart (start, block), static_cast<int> (r), block });
        for (std::size_t h = 0; h < happenings.size(); ++h)
            steps.push_back ({ happenings[h].at, -1, static_cast<int> (h) });
        std::stable_sort (steps.begin(), steps.end(), [] (const Step& a, const Step& b) { return a.at < b.at; });

        for (const auto& step : steps)
        {
            if (step.receiver < 0)
            {
                happenings[static_cast<std::size_t> (step.index)].act();
                continue;
            }
            auto& receiver = receivers[static_cast<std::size_t> (step.receiver)];
            if (pumpsAtBlocks)
                routerToUse.pump (step.at);
            const auto first = receiver.count + static_cast<std::uint64_t> (step.index) * receiver.blockLength;
            for (const auto& event : receiverPlays (step.receiver, { first, static_cast<int> (receiver.blockLength) }, receiver.late))
                receiver.played.push_back ({ static_cast<std::int64_t> (first) + event.position, event.bytes });
            publishReceiverClock (receiver.rate, first, step.receiver, receiver.blockLength, step.at, receiver.late, receiver.claim);
        }
    }

    // A datagram's arrival at a moment on the monotonic clock, with the wall clock where it
    // stands against 'origin'.
    OscArrival arrivalAt (std::uint64_t monotonic) const
    {
        return { monotonic, origin.unixSeconds + static_cast<double> (static_cast<std::int64_t> (monotonic - origin.monotonic)) / 1.0e9 };
    }

    // The OSC time tag of a moment on the monotonic clock, through the same wall clock.
    juce::OSCTimeTag tagAt (std::uint64_t monotonic) const
    {
        const auto t = arrivalAt (monotonic).unixSeconds + 2208988800.0;
        return juce::OSCTimeTag ((static_cast<juce::uint64> (t) << 32) | static_cast<juce::uint64> ((t - std::floor (t)) * 4294967296.0));
    }

    std::array<keyferry::WaitingMessages, 2> waiting;
    const OscArrival origin = OscArrival::now();

    static constexpr const char* claimId = "0123456789abcdef4123456789abcdef";
    static constexpr const char* claimIds[2] = { claimId, "fedcba9876543210fedcba9876543210" };
    TemporaryHome home;
    keyferry::SenderTable table;
    keyferry::BlockClockFile receiverClocks;
    keyferry::BlockClockFile clocks; // none: as due
    OscRouter router { table, clocks, 1 };
};

juce::OSCMessage message (const char* address, std::initializer_list<juce::OSCArgument> arguments)
{
    juce::OSCMessage built { juce::OSCAddressPattern (address) };
    for (const auto& argument : arguments)
        built.addArgument (argument);
    return built;
}

juce::OSCBundle bundleOf (juce::OSCTimeTag tag, const juce::OSCMessage& element)
{
    juce::OSCBundle bundle (tag);
    bundle.addElement (element);
    return bundle;
}

juce::OSCMessage noteOn (int receiver, int key)
{
    return message (("/keyferry/" + std::to_string (receiver) + "/note_on").c_str(), { 1, key, 100 });
}

Bytes noteOnBytes (int key)
{
    return { 0x90, static_cast<std::uint8_t> (key), 100 };
}
} // namespace

TEST_F (OscRouting, EachKindBecomesItsMidiMessage)
{
    const std::uint8_t rawBytes[] = { 0xf0, 0x7e, 0x7f, 0xf7 };
    handleAndPump (message ("/keyferry/1/note_on", { 1, 60, 100 }));
    handleAndPump (message ("/keyferry/1/note_off", { 2, 60 }));
    handleAndPump (message ("/keyferry/note_off", { 2.0f, 61.4f, 5 }));
    handleAndPump (message ("/keyferry/1/cc", { 16, 7, 90 }));
    handleAndPump (message ("/keyferry/1/program", { 1, 5 }));
    handleAndPump (message ("/keyferry/1/pitch_bend", { 1, -8192 }));
    handleAndPump (message ("/keyferry/1/pitch_bend", { 1, 8191 }));
    handleAndPump (message ("/keyferry/1/raw", { juce::MemoryBlock (rawBytes, sizeof (rawBytes)) }));

    EXPECT_EQ (ring(), (std::vector<Written> { { 0, { 0x90, 60, 100 } },
                                               { 0, { 0x81, 60, 0 } },
                                               { 0, { 0x81, 61, 5 } },
                                               { 0, { 0xbf, 7, 90 } },
                                               { 0, { 0xc0, 5 } },
                                               { 0, { 0xe0, 0, 0 } },
                                               { 0, { 0xe0, 0x7f, 0x7f } },
                                               { 0, { 0xf0, 0x7e, 0x7f, 0xf7 } } }));
    EXPECT_EQ (router.sent(), 8);

    handleAndPump (message ("/keyferry/1/panic", {}));
    EXPECT_EQ (table.image()->slots[0].resetRequested.load(), 1);
}

TEST_F (OscRouting, WhatCannotBePlayedIsCountedByReasonAndChangesNothing)
{
    const std::uint8_t twoEvents[] = { 0x90, 60, 100, 0x80, 60, 0 };
    handleAndPump (message ("/keyferry/1/note_on", { 17, 60, 100 }));             // channel
    handleAndPump (message ("/keyferry/1/note_on", { 1, 60 }));                   // too few
    handleAndPump (message ("/keyferry/1/note_on", { 1, juce::String ("C"), 100 })); // a string
    handleAndPump (message ("/keyferry/1/raw", { juce::MemoryBlock (twoEvents, sizeof (twoEvents)) }));
    handleAndPump (message ("/keyferry/1/panic", { 1 }));
    handleAndPump (message ("/keyferry/1/sing", { 1 }));
    handleAndPump (message ("/keyferry/0/note_on", { 1, 60, 100 }));
    handleAndPump (message ("/other/1/note_on", { 1, 60, 100 }));
    handleAndPump (message ("/keyferry/2/note_on", { 1, 60, 100 }));               // nobody holds 2
    router.countMalformed();

    // Bundles nested past the limit.
    juce::OSCBundle nested;
    nested.addElement (message ("/keyferry/1/note_on", { 1, 60, 100 }));
    for (int depth = 0; depth < OscRouter::maxNesting + 1; ++depth)
    {
        juce::OSCBundle outer;
        outer.addElement (nested);
        nested = outer;
    }
    router.handle (nested);
    router.pump();

    EXPECT_TRUE (ring().empty());
    EXPECT_EQ (table.image()->slots[0].resetRequested.load(), 0);
    EXPECT_EQ (router.dropped (OscRouter::badArguments), 6);
    EXPECT_EQ (router.dropped (OscRouter::unknownAddress), 3);
    EXPECT_EQ (router.dropped (OscRouter::notHeld), 1);
    EXPECT_EQ (router.dropped (OscRouter::malformed), 1);
    EXPECT_EQ (router.status(), "sent 0, 0 late, dropped 11 (3 unknown address, 6 bad arguments, 1 receiver not held, 1 not OSC)");
}

TEST_F (OscRouting, AFloodIsDroppedPastTheQueueNotHoarded)
{
    // Nothing is written while the flood comes in: every message waits in the queue.
    for (std::size_t i = 0; i < OscRouter::maxQueued + 10; ++i)
        router.handle (message ("/keyferry/1/note_on", { 1, 60, 100 }));

    EXPECT_EQ (router.dropped (OscRouter::flooded), 10);
    router.pump();
    EXPECT_LT (router.sent(), 455) << "a ring's worth";
    EXPECT_EQ (router.waits(), 1);
}

// handle() on the OSC receiver's thread while pump() runs on another, as in the tool: every message
// goes into its receiver's ring once, in the order it came. Under ThreadSanitizer this also shows
// the queues shared between the two threads race-free.
TEST_F (OscRouting, MessagesHandledWhileAnotherThreadPumpsGoInOnceInOrder)
{
    holdSecondReceiver();
    constexpr int perReceiver = 200; // within a ring of 9-byte messages
    std::atomic<bool> go { false }, done { false };
    std::thread handler ([&]
    {
        while (! go.load())
        {
        }
        for (int i = 0; i < perReceiver; ++i)
            for (const int receiver : { 1, 2 })
                router.handle (message (("/keyferry/" + std::to_string (receiver) + "/note_on").c_str(), { 1, i % 128, 1 + i / 128 }));
        done.store (true);
    });

    go.store (true);
    while (! done.load())
        router.pump();
    handler.join();
    router.pump();

    EXPECT_EQ (router.sent(), 2 * perReceiver);
    for (int slot = 0; slot < 2; ++slot)
    {
        std::vector<Written> expected;
        for (int i = 0; i < perReceiver; ++i)
            expected.push_back ({ 0, { 0x90, static_cast<std::uint8_t> (i % 128), static_cast<std::uint8_t> (1 + i / 128) } });
        EXPECT_EQ (ring (slot), expected) << "receiver " << slot + 1;
    }
}

// A full ring holds its receiver's queue back; once the receiver has read, the rest goes in, in order.
TEST_F (OscRouting, FullRingIsBackPressureAndNothingIsLost)
{
    for (int i = 0; i < 500; ++i)
        router.handle (message ("/keyferry/1/note_on", { 1, i % 128, 100 }));
    router.pump();

    const auto first = router.sent();
    EXPECT_GT (first, 400);
    EXPECT_LT (first, 500);
    EXPECT_EQ (router.waits(), 1);
    EXPECT_EQ (static_cast<long> (ring().size()), first);

    // As if the receiver had drained: the rest goes in, the first of it at the old end.
    auto& slot = table.image()->slots[0];
    const auto end = slot.writePos.load();
    slot.readPos.store (end);
    router.pump();
    EXPECT_EQ (router.sent(), 500);
    EXPECT_EQ (Bytes (slot.ring + end + 6, slot.ring + end + 9), (Bytes { 0x90, static_cast<std::uint8_t> (first % 128), 100 }))
        << "in order";
    EXPECT_EQ (router.dropped (OscRouter::ringFull), 0);
}

// With the receiver's clock: a bundle tagged ahead goes into the ring only shortly before its
// moment, on the sample for it, and a message that arrives later but plays sooner goes in first.
TEST_F (OscRouting, TaggedBundlesArePlacedOnTheirSampleInTimeOrder)
{
    constexpr std::uint64_t ms = 1'000'000;
    const auto start = origin.monotonic;
    publishReceiverClock (48000.0, 1'000'000, 0, 48, start);

    const auto arrival = start + 1 * ms; // 48 samples into the block
    router.handle (bundleOf (tagAt (arrival + 200 * ms), noteOn (1, 64)), arrivalAt (arrival));
    router.handle (noteOn (1, 60), arrivalAt (arrival));
    router.pump (arrival + ms / 2);

    ASSERT_EQ (ring().size(), 1u) << "the bundle waits for its moment";
    EXPECT_EQ (ring()[0], (Written { 1'000'000 + 48 + 48 + 96, noteOnBytes (60) })) << "its arrival, a block and 2 ms on";

    // Pumped every millisecond, as the command does: in shortly before its moment, a block and
    // the lookahead, on the sample 0.2 s after its arrival.
    for (auto now = arrival + ms; now < arrival + 200 * ms - OscRouter::lookaheadNanos - ms; now += ms)
        router.pump (now);
    EXPECT_EQ (ring().size(), 1u);
    router.pump (arrival + 200 * ms - OscRouter::lookaheadNanos);
    ASSERT_EQ (ring().size(), 2u);
    EXPECT_EQ (ring()[1], (Written { 1'000'000 + 48 + 9600, noteOnBytes (64) }));
    EXPECT_EQ (router.late(), 0);
}

// A message without a time tag plays a fixed latency after it arrived, on the receiver's sample
// for that moment: wherever in the receiver's block it arrives, and however long the router takes
// to write it (up to the margin), it is exactly as late as every other. The latency is the
// receiver's block plus 2 ms unless told, said once for the receiver.
TEST_F (OscRouting, UntaggedMessagesPlayAFixedLatencyAfterTheyArrive)
{
    constexpr std::uint64_t ms = 1'000'000;
    const struct
    {
        const char* what;
        std::optional<double> latency;
        double rate;
        std::uint32_t blockLength;
        std::int64_t latencySamples;
        const char* notice; // none for a latency given
    } cases[] = {
        { "48 kHz in blocks of 64", std::nullopt, 48000.0, 64, 64 + 96,
          "receiver 1: messages without a time tag play 3.33 ms after they arrive (a block of 64 samples at 48000 Hz, plus 2 ms" },
        { "48 kHz in blocks of 512", std::nullopt, 48000.0, 512, 512 + 96, "play 12.67 ms after they arrive (a block of 512 samples" },
        { "44.1 kHz in blocks of 2048", std::nullopt, 44100.0, 2048, 2048 + 88, "play 48.44 ms after they arrive" }, // 2 ms: 88.2
        { "--latency 30 at 48 kHz in blocks of 1024", 0.030, 48000.0, 1024, 1440, nullptr },
        { "--latency 25.5 at 96 kHz in blocks of 32", 0.0255, 96000.0, 32, 2448, nullptr },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        OscTiming timing;
        timing.latencySeconds = c.latency;
        OscRouter timed { table, clocks, 1, timing };
        std::vector<Simulated> receivers { { c.rate, c.blockLength, 1'000'000 } };
        const auto start = origin.monotonic;
        const auto nanosAt = [&] (double sample) { return start + static_cast<std::uint64_t> (sample * 1.0e9 / c.rate); };

        // Arrivals anywhere in a block, at its edges and over several; the router writes each
        // at once, or up to 1.9 ms later.
        const double blocks[] = { 0.0, 1.0 / c.blockLength, 0.25, 0.5, 1.0 - 1.0 / c.blockLength, 1.0, 1.0 + 1.0 / c.blockLength,
                                  1.5, 3.0 - 1.0 / c.blockLength, 7.3 };
        const std::uint64_t delays[] = { 0, 400'000, 1'900'000, 1'000'000 };
        std::vector<Happening> happenings;
        std::vector<Written> expected;
        for (std::size_t i = 0; i < std::size (blocks); ++i)
        {
            const auto sample = std::round (blocks[i] * c.blockLength);
            const auto arrival = nanosAt (sample);
            const auto key = 60 + static_cast<int> (i);
            happenings.push_back ({ arrival, [&, arrival, key] { timed.handle (noteOn (1, key), arrivalAt (arrival)); } });
            const auto delay = delays[i % std::size (delays)];
            happenings.push_back ({ arrival + delay, [&, arrival, delay] { timed.pump (arrival + delay); } });
            expected.push_back ({ 1'000'000 + static_cast<std::int64_t> (sample) + c.latencySamples, noteOnBytes (key) });
        }
        simulate (receivers, start, nanosAt (10.0 * c.blockLength) + 100 * ms, happenings, timed);

        EXPECT_EQ (receivers[0].played, expected);
        EXPECT_EQ (receivers[0].late, 0u);
        EXPECT_EQ (timed.late(), 0);
        const auto notices = timed.takeNotices();
        ASSERT_EQ (notices.size(), c.notice == nullptr ? 0u : 1u);
        if (c.notice != nullptr)
        {
            EXPECT_TRUE (notices[0].contains (c.notice)) << notices[0];
        }
    }
}

// --as-due: a message without a time tag goes at once with no sample of its own, and the
// receiver plays it at the start of its next block without counting it late; a tagged one is
// still placed on its sample.
TEST_F (OscRouting, AsDueWritesUntaggedMessagesAtOnceWithoutASample)
{
    constexpr std::uint64_t ms = 1'000'000;
    OscTiming timing;
    timing.asDue = true;
    OscRouter asDue { table, clocks, 1, timing };
    const auto start = origin.monotonic;
    publishReceiverClock (48000.0, 1'000'000, 0, 512, start);

    asDue.handle (noteOn (1, 60), arrivalAt (start + 1 * ms));
    asDue.handle (bundleOf (tagAt (start + 15 * ms), noteOn (1, 61)), arrivalAt (start + 1 * ms));
    asDue.pump (start + 1 * ms);

    EXPECT_EQ (ring(), (std::vector<Written> { { 0, noteOnBytes (60) }, { 1'000'000 + 720, noteOnBytes (61) } }));
    std::uint64_t late = 0;
    EXPECT_EQ (receiverPlays (0, { 1'000'000 + 512, 512 }, late),
               (std::vector<Written> { { 0, noteOnBytes (60) }, { 208, noteOnBytes (61) } }));
    EXPECT_EQ (late, 0u);
    EXPECT_TRUE (asDue.takeNotices().empty());
}

// One receiver's host has stopped (receiver 2's, then receiver 1's, so that the order the router
// visits them in does not matter): its ring fills and nobody reads it. The other's messages,
// tagged and not, all play on their samples as though the stopped one were not there, and a flood
// for the stopped one past what its queue holds is dropped without taking the other's room.
TEST_F (OscRouting, AReceiverThatStopsReadingHoldsBackOnlyItsOwnMessages)
{
    constexpr std::uint64_t ms = 1'000'000;
    holdSecondReceiver();

    for (const int stopped : { 2, 1 })
    {
        SCOPED_TRACE (testing::Message() << "receiver " << stopped << " stopped");
        const auto playing = 3 - stopped;
        for (int slot = 0; slot < 2; ++slot)
        {
            table.image()->slots[slot].readPos = 0;
            table.image()->slots[slot].writePos = 0;
            waiting[static_cast<std::size_t> (slot)].clear();
        }
        OscRouter fresh { table, clocks, 1 };
        std::vector<Simulated> receivers { { 48000.0, 512, 1'000'000 }, { 48000.0, 512, 1'000'000 } };
        receivers[static_cast<std::size_t> (stopped - 1)].drains = false;
        const auto start = origin.monotonic;

        std::vector<Happening> happenings;
        happenings.push_back ({ start + 1 * ms, [&]
                                {
                                    for (std::size_t i = 0; i < OscRouter::maxQueued + 10; ++i)
                                        fresh.handle (noteOn (stopped, static_cast<int> (i % 128)), arrivalAt (start + 1 * ms));
                                } });

        // Every 5 ms, a message on its own (a block and 2 ms on: 608 samples) or a bundle tagged
        // 50 ms ahead (2400 samples); the router writes a millisecond after each arrives.
        std::vector<Written> expected;
        for (int i = 0; i < 60; ++i)
        {
            const auto at = start + 2 * ms + static_cast<std::uint64_t> (i) * 5 * ms;
            const auto sample = 1'000'000 + 96 + 240 * i;
            const auto tagged = i % 2 == 1;
            happenings.push_back ({ at, [&, at, i, tagged]
                                    {
                                        if (tagged)
                                            fresh.handle (bundleOf (tagAt (at + 50 * ms), noteOn (playing, i)), arrivalAt (at));
                                        else
                                            fresh.handle (noteOn (playing, i), arrivalAt (at));
                                    } });
            happenings.push_back ({ at + 1 * ms, [&, at] { fresh.pump (at + 1 * ms); } });
            expected.push_back ({ sample + (tagged ? 2400 : 608), noteOnBytes (i) });
        }
        std::sort (expected.begin(), expected.end(), [] (const Written& a, const Written& b) { return a.position < b.position; });
        simulate (receivers, start, start + 500 * ms, happenings, fresh);

        const auto& played = receivers[static_cast<std::size_t> (playing - 1)];
        EXPECT_EQ (played.played, expected);
        EXPECT_EQ (played.late, 0u);
        EXPECT_EQ (fresh.late(), 0);
        EXPECT_EQ (fresh.dropped (OscRouter::flooded), 10);
        EXPECT_GT (fresh.waits(), 0);
        const auto ringful = static_cast<long> (ring (stopped - 1).size());
        EXPECT_GT (ringful, 100) << "the stopped receiver's ring is full";
        EXPECT_EQ (fresh.sent(), 60 + ringful);
    }
}

// What the status line calls late is what the receivers counted: the late counts in their
// block clocks since this router first wrote to each claim. Here the router is held up for
// 30 ms (a busy machine) after two messages arrive, so the receiver has passed their samples
// and plays them at once, counting them; an earlier claim's count stays in, and what other
// peers made a claim count before this router wrote to it does not.
TEST_F (OscRouting, LateIsWhatTheReceiversCounted)
{
    constexpr std::uint64_t ms = 1'000'000;
    std::vector<Simulated> receivers { { 48000.0, 512, 1'000'000 } };
    receivers[0].late = 5; // other peers' messages
    auto start = origin.monotonic;
    const auto send = [&] (std::uint64_t at, int key) { return Happening { at, [&, at, key] { router.handle (noteOn (1, key), arrivalAt (at)); } }; };
    const auto pumpAt = [&] (std::uint64_t at) { return Happening { at, [&, at] { router.pump (at); } }; };

    simulate (receivers,
              start,
              start + 100 * ms,
              { send (start + 1 * ms, 60), pumpAt (start + 2 * ms), send (start + 20 * ms, 61), send (start + 20 * ms, 62),
                pumpAt (start + 50 * ms), pumpAt (start + 90 * ms) },
              router,
              false);
    EXPECT_EQ (receivers[0].played.size(), 3u);
    EXPECT_EQ (receivers[0].late, 5u + 2u);
    EXPECT_EQ (router.late(), 2);
    EXPECT_EQ (router.status(), "sent 3, 2 late, dropped 0");

    // Another receiver claims number 1; others made its count 100 before the router writes.
    auto& slot = table.image()->slots[0];
    static constexpr const char* nextClaim = "aaaaaaaaaaaaaaaabbbbbbbbbbbbbbbb";
    std::strcpy (slot.id, nextClaim);
    slot.readPos = 0;
    slot.writePos = 0;
    waiting[0].clear();
    receivers = { { 48000.0, 512, 0 } };
    receivers[0].late = 100;
    receivers[0].claim = nextClaim;
    start += 1000 * ms;
    simulate (receivers, start, start + 100 * ms, { send (start + 1 * ms, 63), pumpAt (start + 40 * ms), pumpAt (start + 90 * ms) },
              router, false);
    EXPECT_EQ (receivers[0].late, 101u);
    EXPECT_EQ (router.late(), 3);
}

// `keyferry osc` may start before any receiver: with no table there it drops what comes as not
// held, opens the table once a receiver has made it, and plays into a receiver as soon as it holds
// the number. A claim whose host has not played a block yet gets its messages as due after a
// short wait, and on their samples from its first block on.
TEST_F (OscRouting, AReceiverThatComesLaterIsPlayedIntoWithoutARestart)
{
    constexpr std::uint64_t ms = 1'000'000;
    const auto path = home.getFolder().getChildFile ("later/receivers.dat");
    OscTiming timing;
    timing.tablePath = path.getFullPathName().toStdString();
    keyferry::SenderTable laterTable;
    keyferry::BlockClockFile laterClocks;
    OscRouter patient { laterTable, laterClocks, 1, timing };

    auto now = origin.monotonic;
    const auto sendAndPump = [&] (int key)
    {
        patient.handle (noteOn (1, key), arrivalAt (now));
        now += 1 * ms;
        patient.pump (now);
    };

    sendAndPump (60);
    EXPECT_EQ (patient.dropped (OscRouter::notHeld), 1) << "no table";

    juce::MemoryBlock image (keyferry::TableFileSize, true);
    ASSERT_TRUE (path.getParentDirectory().createDirectory().wasOk());
    ASSERT_TRUE (path.replaceWithData (image.getData(), image.getSize()));
    sendAndPump (61);
    ASSERT_TRUE (laterTable.isOpen());
    EXPECT_EQ (patient.dropped (OscRouter::notHeld), 2) << "nobody holds 1";

    // A receiver claims 1 and makes clocks.dat, but its host plays no blocks yet: its record
    // carries the claim and says nothing of time.
    auto& slot = laterTable.image()->slots[0];
    std::strcpy (slot.id, claimId);
    slot.active = 1;
    keyferry::BlockClockFile made;
    ASSERT_TRUE (made.open (keyferry::BlockClockFile::pathNextTo (timing.tablePath), true));
    keyferry::BlockClock clock;
    char id[keyferry::IdFieldSize] {};
    std::strcpy (id, claimId);
    keyferry::claimIdWords (id, clock.claimId);
    keyferry::publish (made.shared()->clocks[0], clock);

    sendAndPump (62);
    EXPECT_EQ (patient.sent(), 0) << "it waits a moment for the receiver's clock";
    now += OscRouter::timedPatienceNanos;
    patient.pump (now);
    EXPECT_EQ (ringOf (slot), (std::vector<Written> { { 0, noteOnBytes (62) } })) << "as due";

    // The host plays: the first block, 48 kHz in blocks of 512, and the message after it goes on
    // its sample, a block and 2 ms after it arrived.
    clock.flags = keyferry::clockReadsMarkers;
    clock.sampleRate = 48000.0;
    clock.blockLength = 512;
    clock.blockStartNanos = now;
    keyferry::publish (made.shared()->clocks[0], clock);
    now += 1 * ms; // 48 samples later
    patient.pump (now);
    sendAndPump (63);
    ASSERT_EQ (ringOf (slot).size(), 2u);
    EXPECT_EQ (ringOf (slot)[1], (Written { 48 + 608, noteOnBytes (63) }));
    EXPECT_EQ (patient.sent(), 2);
    EXPECT_EQ (patient.dropped (OscRouter::notHeld), 2);
}

// clocks.dat is anyone's to write: a clock whose rate or start puts the sample nowhere a receiver
// could be plays the message as due rather than on a position made of an undefined conversion.
// The receiver holds such a message until its sample like any other, so "as due" must be a sample
// it has already reached, whatever its count: past 2^31 samples (12.4 hours at 48 kHz under one
// claim) a position of 0 lies ahead of it in 32-bit arithmetic. Its next block plays it at once.
TEST_F (OscRouting, DamagedClockPlaysAsDue)
{
    const auto now = keyferry::monotonicNanos();
    const struct
    {
        double rate;
        std::uint64_t blockStartNanos;
    } clocksAsWritten[] = {
        { std::nan (""), now },
        { HUGE_VAL, now },
        { -48000.0, now },
        { 1.0e300, now },
        { 48000.0, now + 67'108'864'000'000'000ull }, // a block that starts 18.6 hours from now: 2^32 - 2^30 samples
    };

    for (const std::uint64_t count : { 1'000'000ull, 3'000'000'000ull })
        for (const auto& written : clocksAsWritten)
        {
            SCOPED_TRACE (testing::Message() << "rate " << written.rate << ", count " << count << ", start in "
                                             << static_cast<std::int64_t> (written.blockStartNanos - now) << " ns");
            publishReceiverClock (written.rate, count, 0, 48, written.blockStartNanos);
            OscRouter fresh { table, clocks, 1 };
            juce::OSCBundle ahead (juce::Time::getCurrentTime() + juce::RelativeTime::milliseconds (5));
            ahead.addElement (message ("/keyferry/1/note_on", { 1, 64, 90 }));
            fresh.handle (ahead);
            for (int i = 0; i < 50 && fresh.sent() == 0; ++i)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
                fresh.pump();
            }
            ASSERT_EQ (fresh.sent(), 1);

            // The receiver's next block, right after the one it published.
            std::uint64_t late = 0;
            EXPECT_EQ (receiverPlays (0, { count + 48, 48 }, late),
                       (std::vector<Written> { { 0, { 0x90, 64, 90 } } }));
            EXPECT_TRUE (ring().empty());
        }
}

// The receiver let go of its slot and another claimed it between two messages: the router links
// to the new claim and plays there, never into the old claim's ring position.
TEST_F (OscRouting, ANewClaimOfTheReceiverIsFollowed)
{
    handleAndPump (message ("/keyferry/1/note_on", { 1, 60, 100 }));
    ASSERT_EQ (ring().size(), 1u);

    auto& slot = table.image()->slots[0];
    std::memcpy (slot.id, "fedcba9876543210fedcba9876543210", 32);
    slot.readPos = 0; // a claim starts its ring afresh
    slot.writePos = 0;
    handleAndPump (message ("/keyferry/1/note_on", { 1, 61, 100 }));

    EXPECT_EQ (ring(), (std::vector<Written> { { 0, { 0x90, 61, 100 } } }));
    EXPECT_EQ (router.sent(), 2);
}

// Two receivers at host block lengths of 1024 and 2048 samples, each at its own rate and count
// (past 2^31, or about to wrap 32 bits), as each drains its ring when its block is due, the
// router having written just before: each message goes to its own receiver and plays on its
// sample. The receiver takes a block's messages when the block starts, up to a whole block
// ahead of their moment, so a message late in a long block must be in the ring by then.
TEST_F (OscRouting, TwoReceiversWithLongBlocksPlayEachMessageOnItsSample)
{
    struct Note
    {
        int receiver; // 1 or 2
        int block;    // after the block published first
        int offset;   // in it
        std::uint8_t key;
    };
    const struct
    {
        const char* what;
        Simulated receivers[2];
        std::vector<Note> notes;
    } cases[] = {
        { "48 kHz in blocks of 1024, 96 kHz in blocks of 2048",
          { { 48000.0, 1024, 1'000'000 }, { 96000.0, 2048, 3'000'000'000 } },
          { { 1, 1, 1014, 60 }, { 2, 1, 2040, 61 }, { 1, 2, 10, 62 }, { 2, 3, 1000, 63 }, { 1, 4, 512, 64 }, { 2, 4, 2030, 65 } } },
        { "44.1 kHz in blocks of 2048, 48 kHz in blocks of 1024 across 2^32",
          { { 44100.0, 2048, 5'000 }, { 48000.0, 1024, 4'294'960'000 } },
          { { 1, 1, 2000, 60 }, { 2, 2, 1020, 61 }, { 1, 2, 1500, 62 }, { 1, 3, 40, 63 }, { 2, 7, 300, 64 }, { 2, 8, 5, 65 } } },
    };

    holdSecondReceiver();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        OscRouter router2 { table, clocks, 1 };
        std::vector<Simulated> receivers (std::begin (c.receivers), std::end (c.receivers));
        const auto start = origin.monotonic;

        std::vector<Written> expected[2];
        std::uint64_t end = start;
        for (const auto& note : c.notes)
        {
            const auto& receiver = receivers[static_cast<std::size_t> (note.receiver - 1)];
            const auto sample = note.block * static_cast<std::int64_t> (receiver.blockLength) + note.offset;
            const auto moment = start + static_cast<std::uint64_t> (std::llround (static_cast<double> (sample) * 1.0e9 / receiver.rate));
            router2.handle (bundleOf (tagAt (moment), noteOn (note.receiver, note.key)), arrivalAt (start));
            expected[note.receiver - 1].push_back ({ static_cast<std::int64_t> (receiver.count) + sample, noteOnBytes (note.key) });
            end = std::max (end, receiver.blockStart (start, note.block + 1));
        }
        simulate (receivers, start, end, {}, router2);

        EXPECT_EQ (router2.sent(), static_cast<long> (c.notes.size()));
        for (int r = 0; r < 2; ++r)
        {
            SCOPED_TRACE (testing::Message() << "receiver " << r + 1);
            EXPECT_EQ (receivers[static_cast<std::size_t> (r)].late, 0u);
            EXPECT_EQ (receivers[static_cast<std::size_t> (r)].played, expected[r]);
        }
    }
}
