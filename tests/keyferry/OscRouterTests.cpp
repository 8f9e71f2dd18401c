// The OSC address space into a receiver's ring: each kind of message, what is dropped and why,
// and time-tagged bundles placed on the receiver's samples in time order.

#include "../support/TemporaryHome.h"

#include <OscRouter.h>
#include <table/RingReader.h>

#include <protocol/table/RingMarkers.h>

#include <gtest/gtest.h>

#include <array>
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

    // What the router wrote into receiver 1's ring, message by message.
    std::vector<Written> ring() const
    {
        const auto& slot = table.image()->slots[0];
        std::vector<Written> written;
        std::optional<std::uint64_t> playAt;
        for (std::uint32_t at = slot.readPos.load(); at != slot.writePos.load();)
        {
            std::int32_t position;
            std::uint16_t size;
            std::memcpy (&position, slot.ring + at, 4);
            std::memcpy (&size, slot.ring + at + 4, 2);
            const auto marker = keyferry::readMarker (position, slot.ring + at + 6, size);
            if (marker.kind == keyferry::MarkerKind::playAt)
                playAt = marker.argument;
            else
            {
                written.push_back ({ playAt ? static_cast<std::int64_t> (*playAt) : position, Bytes (slot.ring + at + 6, slot.ring + at + 6 + size) });
                playAt.reset();
            }
            at += 6u + size;
        }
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
    void publishReceiverClock (double sampleRate, std::uint64_t sampleCount = 1'000'000, int slot = 0,
                               std::uint32_t blockLength = 48, std::uint64_t blockStartNanos = keyferry::monotonicNanos())
    {
        const auto path = keyferry::BlockClockFile::pathNextTo (keyferry::MappedTableFile::defaultPath());
        if (! clocks.isOpen())
        {
            ASSERT_TRUE (receiverClocks.open (path, true));
            ASSERT_TRUE (clocks.open (path, false));
        }

        char id[keyferry::IdFieldSize] {};
        std::strcpy (id, claimIds[slot]);
        keyferry::BlockClock clock;
        keyferry::claimIdWords (id, clock.claimId);
        clock.flags = keyferry::clockReadsMarkers;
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

    std::array<keyferry::WaitingMessages, 2> waiting;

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

// The OSC time tag of a moment on the monotonic clock, through the wall clock read beside it.
juce::OSCTimeTag tagAt (std::uint64_t monotonic)
{
    const auto unixNow = std::chrono::duration<double> (std::chrono::system_clock::now().time_since_epoch()).count();
    const auto ahead = static_cast<double> (static_cast<std::int64_t> (monotonic - keyferry::monotonicNanos())) / 1.0e9;
    const auto t = unixNow + ahead + 2208988800.0;
    return juce::OSCTimeTag ((static_cast<juce::uint64> (t) << 32) | static_cast<juce::uint64> ((t - std::floor (t)) * 4294967296.0));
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

// A full ring holds the queue back; once the receiver has read, the rest goes in, in order.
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
// moment, on the sample for it, and a message that arrives later but plays now goes in first.
TEST_F (OscRouting, TaggedBundlesArePlacedOnTheirSampleInTimeOrder)
{
    publishReceiverClock (48000.0);

    const auto nowSeconds = std::chrono::duration<double> (std::chrono::system_clock::now().time_since_epoch()).count();
    const auto tagFor = [] (double unixSeconds)
    {
        const auto t = unixSeconds + 2208988800.0;
        return juce::OSCTimeTag ((static_cast<juce::uint64> (t) << 32) | static_cast<juce::uint64> ((t - std::floor (t)) * 4294967296.0));
    };

    juce::OSCBundle ahead (tagFor (nowSeconds + 0.2));
    ahead.addElement (message ("/keyferry/1/note_on", { 1, 64, 90 }));
    router.handle (ahead);
    router.handle (message ("/keyferry/1/note_on", { 1, 60, 90 }));
    router.pump();

    auto written = ring();
    ASSERT_EQ (written.size(), 1u) << "the bundle waits for its moment";
    EXPECT_EQ (written[0].bytes, (Bytes { 0x90, 60, 90 }));
    EXPECT_NEAR (static_cast<double> (written[0].position), 1'000'000, 48 * 20) << "now, on the receiver's count";

    // Pumped as the command does, every millisecond.
    for (int i = 0; i < 250; ++i)
    {
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
        router.pump();
    }
    written = ring();
    ASSERT_EQ (written.size(), 2u);
    EXPECT_EQ (written[1].bytes, (Bytes { 0x90, 64, 90 }));
    EXPECT_NEAR (static_cast<double> (written[1].position - written[0].position), 0.2 * 48000, 48 * 20) << "0.2 s later on the receiver's count";
    EXPECT_EQ (router.late(), 0);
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
    struct Receiver
    {
        double rate;
        std::uint32_t blockLength;
        std::uint64_t count; // at the block published first
    };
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
        Receiver receivers[2];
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
        const auto start = keyferry::monotonicNanos();
        const auto blockStart = [&] (int r, int block)
        { return start + static_cast<std::uint64_t> (block * 1.0e9 * c.receivers[r].blockLength / c.receivers[r].rate); };
        for (int r = 0; r < 2; ++r)
            publishReceiverClock (c.receivers[r].rate, c.receivers[r].count, r, c.receivers[r].blockLength, start);

        std::vector<Written> expected[2];
        int lastBlock[2] = {};
        for (const auto& note : c.notes)
        {
            const auto& receiver = c.receivers[note.receiver - 1];
            const auto sample = note.block * static_cast<int> (receiver.blockLength) + note.offset;
            juce::OSCBundle bundle (tagAt (start + static_cast<std::uint64_t> (sample * 1.0e9 / receiver.rate)));
            const auto address = "/keyferry/" + std::to_string (note.receiver) + "/note_on";
            bundle.addElement (message (address.c_str(), { 1, note.key, 100 }));
            router2.handle (bundle);
            expected[note.receiver - 1].push_back ({ sample, { 0x90, note.key, 100 } });
            lastBlock[note.receiver - 1] = std::max (lastBlock[note.receiver - 1], note.block);
        }

        // Every block of both, in the order they are due: the router writes, then the receiver
        // drains the block and publishes its clock.
        std::vector<std::pair<std::uint64_t, int>> due; // (when, receiver index), block by block
        for (int r = 0; r < 2; ++r)
            for (int block = 1; block <= lastBlock[r] + 1; ++block)
                due.push_back ({ blockStart (r, block), r });
        std::stable_sort (due.begin(), due.end());

        std::vector<Written> played[2];
        std::uint64_t late[2] = {};
        int blocksDone[2] = {};
        for (const auto& [when, r] : due)
        {
            router2.pump (when);
            const auto block = ++blocksDone[r];
            const auto first = c.receivers[r].count + static_cast<std::uint64_t> (block) * c.receivers[r].blockLength;
            for (const auto& event : receiverPlays (r, { first, static_cast<int> (c.receivers[r].blockLength) }, late[r]))
                played[r].push_back ({ block * static_cast<std::int32_t> (c.receivers[r].blockLength) + event.position, event.bytes });
            publishReceiverClock (c.receivers[r].rate, first, r, c.receivers[r].blockLength, when);
        }

        EXPECT_EQ (router2.sent(), static_cast<long> (c.notes.size()));
        for (int r = 0; r < 2; ++r)
        {
            SCOPED_TRACE (testing::Message() << "receiver " << r + 1);
            EXPECT_EQ (late[r], 0u);
            ASSERT_EQ (played[r].size(), expected[r].size());
            for (std::size_t i = 0; i < played[r].size(); ++i)
            {
                EXPECT_EQ (played[r][i].bytes, expected[r][i].bytes);
                // The tag's moment goes through the wall clock, good to a microsecond or so.
                EXPECT_NEAR (static_cast<double> (played[r][i].position), static_cast<double> (expected[r][i].position), 1) << played[r][i];
            }
        }
    }
}
