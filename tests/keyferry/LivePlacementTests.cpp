// Live MIDI at a constant latency: a receiver simulated block by block, on a wall clock of the
// test's own, publishes its block clock and drains its ring as the plug-in does; messages come in
// at moments all across its blocks, and each must play exactly the latency after it came in, none
// late. Deterministic: one thread, no sleeps.

#include "../support/RingMessages.h"
#include "../support/TemporaryHome.h"

#include <LivePlacement.h>
#include <MidiForwarder.h>

#include <protocol/table/RingMarkers.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

using namespace keyferry;
using namespace keyferry::cli;

namespace
{
std::uint64_t wallNanos = 0;
std::uint64_t wallClock() { return wallNanos; }

constexpr const char* claimId = "0123456789abcdef4123456789abcdef";

// A message as the receiver drained it.
struct Drained
{
    std::optional<std::uint64_t> playAt; // the sample a play-at marker before it names
    std::int32_t samplePosition;
    std::uint64_t blockStart;            // the first sample of the block that drained it
    int key;
};

class LiveInput : public ::testing::Test
{
protected:
    // A table in which receiver 1 is held, as a running plug-in would leave it, its clocks.dat
    // made as the plug-in makes it, and a link to it.
    LiveInput()
    {
        juce::MemoryBlock image (TableFileSize, true);
        auto& slot = static_cast<SharedReceiverTable*> (image.getData())->slots[0];
        slot.active = 1;
        std::strcpy (slot.id, claimId);
        const juce::File file (MappedTableFile::defaultPath());
        EXPECT_TRUE (file.getParentDirectory().createDirectory().wasOk());
        EXPECT_TRUE (file.replaceWithData (image.getData(), image.getSize()));
        EXPECT_EQ (table.open (file.getFullPathName().toStdString()), SendResult::ok);

        const auto clockPath = BlockClockFile::pathNextTo (MappedTableFile::defaultPath());
        EXPECT_TRUE (receiverClocks.open (clockPath, true));
        EXPECT_TRUE (clocks.open (clockPath, false));
        wallNanos = 1'000'000'000'000;
    }

    ReceiverLink link()
    {
        SendResult result {};
        auto made = table.link (0, result);
        EXPECT_TRUE (made.has_value());
        return std::move (*made);
    }

    // The receiver's block of 'length' samples, begun now on the wall clock: it drains its ring,
    // then publishes the block's clock.
    void block (int length)
    {
        auto& slot = table.image()->slots[0];
        for (const auto& message : ringMessages (slot))
            drained.push_back ({ message.playAt, message.samplePosition, samples, message.bytes[1] });
        slot.readPos.store (slot.writePos.load());

        BlockClock clock;
        claimIdWords (slot.id, clock.claimId);
        clock.flags = readsMarkers ? clockReadsMarkers : 0u;
        clock.blockStartNanos = wallNanos;
        clock.sampleCount = samples;
        clock.blockLength = static_cast<std::uint32_t> (length);
        clock.sampleRate = sampleRate;
        publish (receiverClocks.shared()->clocks[0], clock);
        samples += static_cast<std::uint64_t> (length);
    }

    static void play (MidiForwarder& forwarder, int key)
    {
        forwarder.handleIncomingMidiMessage (nullptr, juce::MidiMessage::noteOn (1, key, static_cast<juce::uint8> (100)));
    }

    TemporaryHome home;
    SenderTable table;
    BlockClockFile receiverClocks, clocks;
    double sampleRate = 48000.0;
    bool readsMarkers = true;
    std::uint64_t samples = 1'000'000; // a claim that has run a while
    std::vector<Drained> drained;
};

struct PlacementCase
{
    const char* name;
    int blockLength;
    double sampleRate;
    std::uint64_t callbacksLateBy; // the most the host's callback comes after its block's moment
    const char* defaultLatency;    // as the bridge reports it
};

void PrintTo (const PlacementCase& testCase, std::ostream* stream) { *stream << testCase.name; }

class LivePlacementAcrossBlocks : public LiveInput, public ::testing::WithParamInterface<PlacementCase>
{
};
} // namespace

// Messages that arrive anywhere in a block, from its first instant to its last, all play the
// default latency after they arrived, to the sample, and none comes out late. Where the host's
// callbacks come late by up to a millisecond, its block clock is off by as much, and so are the
// messages, but still none is late.
TEST_P (LivePlacementAcrossBlocks, EveryMessagePlaysTheLatencyAfterItArrivedAndNoneLate)
{
    const auto& param = GetParam();
    sampleRate = param.sampleRate;
    const auto firstSample = samples;
    const auto origin = wallNanos;
    const auto momentOf = [&] (std::uint64_t sample)
    {
        return origin + static_cast<std::uint64_t> (std::llround (static_cast<double> (sample - firstSample) * 1.0e9 / sampleRate));
    };
    const auto callbackAt = [&] (std::uint64_t sample)
    {
        const auto block = sample / static_cast<std::uint64_t> (param.blockLength);
        return momentOf (sample) + block * 7919u % 1000u * param.callbacksLateBy / 1000u; // late by a different part in each
    };

    wallNanos = callbackAt (samples);
    block (param.blockLength);
    BlockClock clock;
    ASSERT_TRUE (LivePlacement::readTimedClock (clocks, 0, claimId, clock));
    EXPECT_EQ (LivePlacement::describeDefaultLatency (clock), param.defaultLatency);
    const auto latency = LivePlacement::defaultLatencySeconds (clock);
    EXPECT_LE (latency, param.blockLength / sampleRate + 0.002) << "at most a block and a small margin";

    MidiForwarder forwarder (link(), LivePlacement (clocks, 0, claimId, latency), wallClock);
    ASSERT_TRUE (forwarder.isTimed());

    std::vector<double> expected; // the sample of each arrival, the latency later
    constexpr int numBlocks = 12;
    for (int b = 0; b < numBlocks; ++b)
    {
        const auto thisBlock = wallNanos;
        const auto nextBlock = callbackAt (samples);
        for (const auto within : { 0.0, 0.001, 0.13, 0.5, 0.77, 0.999 })
        {
            wallNanos = thisBlock + static_cast<std::uint64_t> (within * static_cast<double> (nextBlock - thisBlock));
            expected.push_back (static_cast<double> (firstSample) + static_cast<double> (wallNanos - origin) * sampleRate / 1.0e9
                                + latency * sampleRate);
            play (forwarder, static_cast<int> (expected.size() % 128));
        }
        wallNanos = nextBlock;
        block (param.blockLength);
    }

    ASSERT_EQ (drained.size(), expected.size());
    const auto tolerance = static_cast<double> (param.callbacksLateBy) * sampleRate / 1.0e9 + 1.0;
    double worst = 0.0;
    for (std::size_t i = 0; i < drained.size(); ++i)
    {
        SCOPED_TRACE ("message " + std::to_string (i));
        ASSERT_TRUE (drained[i].playAt.has_value());
        EXPECT_EQ (drained[i].key, static_cast<int> ((i + 1) % 128)) << "in order";
        const auto error = static_cast<double> (*drained[i].playAt) - expected[i];
        worst = std::max (worst, std::abs (error));
        EXPECT_LE (std::abs (error), tolerance);
        EXPECT_GE (*drained[i].playAt, drained[i].blockStart) << "late: drained by a block that starts after its sample";
    }
    RecordProperty ("worstErrorSamples", std::to_string (worst));
    EXPECT_EQ (forwarder.getForwarded(), static_cast<long> (expected.size()));
}

INSTANTIATE_TEST_SUITE_P (
    Hosts,
    LivePlacementAcrossBlocks,
    ::testing::Values (PlacementCase { "Blocks64At48000", 64, 48000.0, 0, "3.3 ms (one block of 64 at 48000 Hz + 2 ms)" },
                       PlacementCase { "Blocks512At48000", 512, 48000.0, 0, "12.7 ms (one block of 512 at 48000 Hz + 2 ms)" },
                       PlacementCase { "Blocks2048At48000", 2048, 48000.0, 0, "44.7 ms (one block of 2048 at 48000 Hz + 2 ms)" },
                       PlacementCase { "Blocks512At44100", 512, 44100.0, 0, "13.6 ms (one block of 512 at 44100 Hz + 2 ms)" },
                       PlacementCase { "Blocks2048At96000", 2048, 96000.0, 0, "23.3 ms (one block of 2048 at 96000 Hz + 2 ms)" },
                       PlacementCase { "Blocks512CallbacksLateUpTo1ms", 512, 48000.0, 1'000'000,
                                       "12.7 ms (one block of 512 at 48000 Hz + 2 ms)" }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

// Where no clock can be gone by, each message goes as due, as it always did: no marker, at the
// start of the receiver's next block. clocks.dat is anyone's to write, so rates no host runs at
// are no clock either.
TEST_F (LiveInput, WithoutAClockToGoByMessagesGoAsDue)
{
    const struct
    {
        const char* name;
        bool readsMarkers;
        double rate;
        const char* claim;
    } cases[] = {
        { "reads no markers", false, 48000.0, claimId },
        { "another claim's clock", true, 48000.0, "fedcba9876543210fedcba9876543210" },
        { "NaN rate", true, std::numeric_limits<double>::quiet_NaN(), claimId },
        { "infinite rate", true, std::numeric_limits<double>::infinity(), claimId },
        { "negative rate", true, -48000.0, claimId },
        { "no rate", true, 0.0, claimId },
        { "huge rate", true, 1.0e300, claimId },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE (testCase.name);
        readsMarkers = testCase.readsMarkers;
        sampleRate = testCase.rate;
        block (512);
        if (std::strcmp (testCase.claim, claimId) != 0)
        {
            BlockClock other;
            ASSERT_TRUE (read (receiverClocks.shared()->clocks[0], other));
            char id[IdFieldSize] {};
            std::strcpy (id, testCase.claim);
            claimIdWords (id, other.claimId);
            publish (receiverClocks.shared()->clocks[0], other);
        }

        MidiForwarder forwarder (link(), LivePlacement (clocks, 0, claimId, 0.01), wallClock);
        drained.clear();
        play (forwarder, 60);
        block (512);
        ASSERT_EQ (drained.size(), 1u);
        EXPECT_FALSE (drained[0].playAt.has_value());
        EXPECT_EQ (drained[0].samplePosition, 0);
    }

    // No clocks.dat at all, and the bridge's --as-due.
    drained.clear();
    MidiForwarder asDue (link());
    EXPECT_FALSE (asDue.isTimed());
    play (asDue, 61);
    block (512);
    ASSERT_EQ (drained.size(), 1u);
    EXPECT_FALSE (drained[0].playAt.has_value());
}

// A host that stopped calling its plug-in publishes no more blocks: what comes in meanwhile plays
// at the start of its next block when it goes on, not the whole pause later. Messages play in the
// order they came, whatever their moments say.
TEST_F (LiveInput, AStoppedHostPlaysWhatCameInAtItsNextBlockAndOrderIsKept)
{
    block (512);
    LivePlacement placement (clocks, 0, claimId, 0.0127);

    wallNanos += 2'000'000'000;
    EXPECT_EQ (placement.sampleFor (wallNanos, wallNanos), samples) << "the next block's first sample";

    // Going on: an arrival 5 ms after its block began, then one that arrived before it.
    block (512);
    const auto first = placement.sampleFor (wallNanos + 5'000'000, wallNanos + 5'000'000);
    ASSERT_TRUE (first.has_value());
    EXPECT_NEAR (static_cast<double> (*first), static_cast<double> (samples - 512) + (0.005 + 0.0127) * sampleRate, 1.0);
    EXPECT_EQ (placement.sampleFor (wallNanos + 1'000'000, wallNanos + 5'000'000), first) << "not before the one that came first";
}

// The input's own stamp is used only where it says the message waited longer than the stamp's
// resolution (whole milliseconds on Linux) before the callback; anything else is no moment of
// this clock, and the callback's own moment is nearer the truth.
TEST (MidiForwarderArrival, TheStampCountsOnlyWhereItSaysTheMessageWaited)
{
    constexpr std::uint64_t callback = 5'000'000'000'000;
    constexpr std::int64_t offset = 1'234'567'890; // the monotonic clock ahead of the framework's counter
    const auto stampFor = [] (std::uint64_t nanos)
    { return static_cast<double> (static_cast<std::int64_t> (nanos) - offset) / 1.0e9; };

    const struct
    {
        const char* name;
        double stamp;
        std::uint64_t arrival;
    } cases[] = {
        { "at the callback", stampFor (callback), callback },
        { "within its resolution", stampFor (callback - 900'000), callback },
        { "just within twice it", stampFor (callback - 1'999'000), callback },
        { "waited 10 ms", stampFor (callback - 10'000'000), callback - 10'000'000 },
        { "waited 900 ms", stampFor (callback - 900'000'000), callback - 900'000'000 },
        { "from the future", stampFor (callback + 3'000'000), callback },
        { "more than a second back: a wrapped counter, another clock", stampFor (callback - 2'000'000'000), callback },
        { "none", 0.0, callback },
        { "negative", -1.0, callback },
        { "NaN", std::numeric_limits<double>::quiet_NaN(), callback },
        { "infinite", std::numeric_limits<double>::infinity(), callback },
        { "minus infinite", -std::numeric_limits<double>::infinity(), callback },
    };

    // A stamp in seconds holds its moment to within a few nanoseconds.
    for (const auto& testCase : cases)
        EXPECT_NEAR (static_cast<double> (MidiForwarder::arrivalNanos (testCase.stamp, offset, callback)),
                     static_cast<double> (testCase.arrival), 1000.0)
            << testCase.name;
}
