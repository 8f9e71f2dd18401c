// The scheduler against a simulated host: the receiver's table and clock file, driven block by
// block on a simulated wall clock that runs off the host's sample clock by the drift each case
// gives, with block lengths that vary as each case says. Deterministic: one thread, no sleeps.

#include "../support/TemporaryHome.h"

#include <protocol/clock/BlockClockFile.h>
#include <sender/Scheduler.h>
#include <table/ReceiverTable.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <tuple>

using namespace keyferry;

namespace
{
using keyferry::Scheduler;
using keyferry::SendResult;

constexpr double sampleRate = 48000.0;

// How a host reports its position in quarter notes at a block's first sample.
enum class PositionRounding
{
    none,
    jitter,        // a little differently in every block (1e-7 of a quarter note either way)
    truncated1920, // cut down to 1/1920 of a quarter note
    rounded960,    // to the nearest 1/960
    truncated1920TempoInexact // cut down, and the tempo worked out anew in every block, its last bit
                              // differing from one block to the next
};

// What the processor does each block, on a wall clock of the test's own.
struct SimulatedHost
{
    explicit SimulatedHost (double clockDrift) : drift (clockDrift)
    {
        slot = table.RegisterReceiver ("Receiver");
        clocks.open (keyferry::BlockClockFile::pathNextTo (ReceiverTable::getTableFile().getFullPathName().toStdString()), true);
        char id[keyferry::IdFieldSize];
        table.CopyClaimId (slot, id);
        keyferry::claimIdWords (id, claimId);
    }

    // One block of 'length' samples; note-ons that came out go to 'played' on the sample count.
    void block (int length)
    {
        keyferry::BlockClock clock;
        clock.flags = readsMarkers ? keyferry::clockReadsMarkers : 0u;
        std::copy (std::begin (claimId), std::end (claimId), std::begin (clock.claimId));
        clock.blockStartNanos = static_cast<std::uint64_t> (wallNanos);
        clock.sampleCount = samples;
        clock.blockLength = static_cast<std::uint32_t> (length);
        clock.sampleRate = sampleRate;

        if (tempo > 0.0)
        {
            clock.flags |= keyferry::clockHasPlayHead | keyferry::clockTempoKnown | keyferry::clockPpqKnown
                           | keyferry::clockTimeSignatureKnown | (samples < stopTransportAt ? keyferry::clockPlaying : 0u);
            clock.tempo = rounding == PositionRounding::truncated1920TempoInexact && blocks % 2 == 1
                              ? std::nextafter (tempo, 1000.0)
                              : tempo;
            clock.ppqPosition = reportedPosition (quarterNoteAt (samples));
            clock.timeSignature = 4u | 4u << 16;
        }

        juce::MidiBuffer midi;
        DrainOutcome drained;
        if (readsMarkers)
            table.ReadMidiInTime (slot, midi, waiting, { samples, length, static_cast<std::uint64_t> (sampleRate * 60) }, drained);
        else
            table.ReadMidi (slot, midi);
        late += drained.late;
        clock.lateMessages = late;
        keyferry::publish (clocks.shared()->clocks[slot], clock);

        for (const auto metadata : midi)
            if (metadata.samplePosition >= 0 && metadata.samplePosition < length && (metadata.data[0] & 0xf0) == 0x90)
                played.push_back ({ samples + static_cast<std::uint64_t> (metadata.samplePosition), metadata.data[1] });

        samples += static_cast<std::uint64_t> (length);
        ++blocks;
        wallNanos += length / sampleRate * 1.0e9 * (1.0 + drift);
    }

    // The host's timeline: where quarter note 'segmentQuarterNote' lies, and the tempo from there.
    double quarterNoteAt (std::uint64_t sample) const
    {
        return static_cast<double> (sample - segmentSample) / sampleRate * tempo / 60.0 + segmentQuarterNote;
    }

    double reportedPosition (double quarterNote) const
    {
        switch (rounding)
        {
            case PositionRounding::none: return quarterNote;
            case PositionRounding::jitter: return quarterNote + (samples % 3 == 0 ? 1.0e-7 : -1.0e-7);
            case PositionRounding::truncated1920:
            case PositionRounding::truncated1920TempoInexact: return std::floor (quarterNote * 1920.0) / 1920.0;
            case PositionRounding::rounded960: return std::round (quarterNote * 960.0) / 960.0;
        }
        return quarterNote;
    }

    // From the next block on, the timeline goes on at 'newTempo'.
    void changeTempo (double newTempo)
    {
        segmentQuarterNote = quarterNoteAt (samples);
        segmentSample = samples;
        tempo = newTempo;
    }

    struct Played
    {
        std::uint64_t sample;
        int note;
    };

    double drift;
    bool readsMarkers = true; // a receiver of an earlier version does not
    double tempo = 0.0;
    PositionRounding rounding = PositionRounding::jitter;
    std::uint64_t segmentSample = 0;
    double segmentQuarterNote = 0.0;
    std::uint64_t stopTransportAt = ~std::uint64_t (0);
    ReceiverTable table;
    int slot = -1;
    keyferry::BlockClockFile clocks;
    WaitingMessages waiting;
    std::uint64_t claimId[keyferry::ClaimIdWords] {};
    std::uint64_t samples = 0, late = 0, blocks = 0;
    double wallNanos = 1.0e12;
    std::vector<Played> played;
};

SimulatedHost* currentHost = nullptr;

// The peer's wall clock: the host's, a little into its current block.
std::uint64_t simulatedNow()
{
    return static_cast<std::uint64_t> (currentHost->wallNanos) + 100'000;
}

class SchedulerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        host = std::make_unique<SimulatedHost> (drift);
        currentHost = host.get();
        ASSERT_EQ (peer.open(), SendResult::ok);
        link = peer.link (host->slot, result);
        ASSERT_TRUE (link.has_value());
        clocks.open (keyferry::BlockClockFile::pathNextTo (keyferry::MappedTableFile::defaultPath()), false);
        scheduler = std::make_unique<Scheduler> (*link, clocks, 0.05, simulatedNow);
    }

    // Starts timed: lets the host publish a block that says it reads markers, then starts.
    void startTimed()
    {
        host->block (64);
        ASSERT_EQ (scheduler->start (0.0), SendResult::ok);
        ASSERT_EQ (scheduler->mode(), Scheduler::Mode::timed);
    }

    void addNotes (int count, double spacingSeconds)
    {
        for (int note = 0; note < count; ++note)
        {
            const std::uint8_t bytes[] = { 0x90, static_cast<std::uint8_t> (note), 100 };
            ASSERT_EQ (scheduler->add (note * spacingSeconds, bytes, sizeof (bytes)), SendResult::ok);
        }
    }

    double drift = 0.0;
    TemporaryHome home;
    std::unique_ptr<SimulatedHost> host;
    keyferry::SenderTable peer;
    keyferry::SendResult result {};
    std::optional<keyferry::ReceiverLink> link;
    keyferry::BlockClockFile clocks;
    std::unique_ptr<Scheduler> scheduler;
};

struct TimingCase
{
    const char* name;
    std::vector<int> blockLengths; // cycled; one entry: constant
    double drift;
};

void PrintTo (const TimingCase& testCase, std::ostream* stream) { *stream << testCase.name; }

class SchedulerTiming : public SchedulerTest, public ::testing::WithParamInterface<TimingCase>
{
protected:
    void SetUp() override
    {
        drift = GetParam().drift;
        SchedulerTest::SetUp();
    }
};
} // namespace

// A peer that keeps up (it pumps before every block): every event on its exact sample, the
// spacing exact in the host's samples however far its clock is from the wall clock.
TEST_P (SchedulerTiming, KeepingUpEveryEventLandsOnItsExactSample)
{
    startTimed();
    constexpr int numNotes = 120;
    addNotes (numNotes, 0.25); // 30 s

    const auto& lengths = GetParam().blockLengths;
    for (std::size_t i = 0; ! scheduler->finished() || host->samples < static_cast<std::uint64_t> (scheduler->sampleAt (30.0)); ++i)
    {
        ASSERT_EQ (scheduler->pump(), SendResult::ok);
        host->block (lengths[i % lengths.size()]);
        ASSERT_LT (i, 2'000'000u);
    }

    ASSERT_EQ (host->played.size(), static_cast<std::size_t> (numNotes));
    for (int note = 0; note < numNotes; ++note)
    {
        EXPECT_EQ (host->played[(std::size_t) note].note, note);
        EXPECT_EQ (static_cast<std::int64_t> (host->played[(std::size_t) note].sample), scheduler->sampleAt (note * 0.25)) << note;
        EXPECT_EQ (scheduler->sampleAt (note * 0.25) - scheduler->sampleAt (0.0), static_cast<std::int64_t> (note * 12000));
    }
    EXPECT_EQ (scheduler->lateEvents(), 0u);
}

INSTANTIATE_TEST_SUITE_P (
    Hosts,
    SchedulerTiming,
    ::testing::Values (TimingCase { "Blocks64", { 64 }, 0.0 },
                       TimingCase { "Blocks512ClockFast", { 512 }, 0.005 },
                       TimingCase { "Blocks2048ClockSlow", { 2048 }, -0.005 },
                       TimingCase { "VaryingBlocks", { 1, 64, 100, 7, 512, 33, 0, 256, 2048, 3 }, 0.003 }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

// A peer descheduled past some events' times: they come out at the start of the block after it
// writes them, counted late, and none is lost or reordered.
TEST_F (SchedulerTest, DescheduledPeerIsLateByAtMostOneBlockAndLosesNothing)
{
    startTimed();
    addNotes (40, 0.01);

    // The peer sleeps through the first 0.2 s of the piece.
    const auto sleptUntil = static_cast<std::uint64_t> (scheduler->sampleAt (0.2));
    while (host->samples < sleptUntil)
        host->block (128);
    const auto woke = host->samples;

    while (! scheduler->finished() || host->samples < static_cast<std::uint64_t> (scheduler->sampleAt (0.5)))
    {
        ASSERT_EQ (scheduler->pump(), SendResult::ok);
        host->block (128);
    }

    ASSERT_EQ (host->played.size(), 40u);
    std::uint64_t late = 0;
    for (int note = 0; note < 40; ++note)
    {
        const auto& played = host->played[(std::size_t) note];
        const auto due = static_cast<std::uint64_t> (scheduler->sampleAt (note * 0.01));
        EXPECT_EQ (played.note, note);
        EXPECT_GE (played.sample, due) << "never early";
        if (played.sample != due)
        {
            ++late;
            EXPECT_EQ (played.sample, woke) << "at the start of the first block after the peer woke";
        }
    }
    EXPECT_GT (late, 0u);
    EXPECT_EQ (scheduler->lateEvents(), late);
}

TEST_F (SchedulerTest, WithoutAClockItSaysSoAndSendsAsEventsFallDue)
{
    keyferry::BlockClockFile none;
    Scheduler asDue (*link, none, 0.0, simulatedNow);
    ASSERT_EQ (asDue.start (0.0), SendResult::ok);
    EXPECT_EQ (asDue.mode(), Scheduler::Mode::asDue);

    const std::uint8_t bytes[] = { 0x90, 1, 100 };
    ASSERT_EQ (asDue.add (0.01, bytes, 3), SendResult::ok);
    ASSERT_EQ (asDue.pump(), SendResult::ok);
    host->block (256);
    EXPECT_TRUE (host->played.empty()) << "not due yet";

    while (! asDue.finished())
    {
        ASSERT_EQ (asDue.pump(), SendResult::ok);
        host->block (256);
    }
    ASSERT_EQ (host->played.size(), 1u);
    EXPECT_EQ (host->played[0].sample % 256, 0u) << "at the start of a block";
}

// A latency that is not a duration starts nothing, however the scheduler is started; one too
// long for the wall clock's 64 bits waits rather than wrapping round into the past.
TEST_F (SchedulerTest, LatencyThatIsNoDurationStartsNothing)
{
    constexpr auto infinity = std::numeric_limits<double>::infinity();
    for (const auto latency : { std::numeric_limits<double>::quiet_NaN(), infinity, -infinity, -0.01 })
    {
        SCOPED_TRACE (latency);
        Scheduler refused (*link, clocks, latency, simulatedNow);
        EXPECT_EQ (refused.start (0.0), SendResult::invalidNumber);
        EXPECT_EQ (refused.startAsDue(), SendResult::invalidNumber);
        EXPECT_EQ (refused.startFollowing (0.0), SendResult::invalidNumber);
        EXPECT_EQ (refused.mode(), Scheduler::Mode::idle);
    }

    Scheduler distant (*link, clocks, 1.0e300, simulatedNow);
    ASSERT_EQ (distant.startAsDue(), SendResult::ok);
    const std::uint8_t bytes[] = { 0x90, 1, 100 };
    ASSERT_EQ (distant.add (1.0e300, bytes, 3), SendResult::ok);
    ASSERT_EQ (distant.pump(), SendResult::ok);
    EXPECT_FALSE (distant.finished()) << "not due for longer than the clock counts";
}

TEST_F (SchedulerTest, RefusesWhatIsNotOneMessage)
{
    const std::uint8_t twoEvents[] = { 0x90, 1, 100, 0x80, 1, 0 };
    EXPECT_EQ (scheduler->add (0.0, twoEvents, sizeof (twoEvents)), SendResult::notOneMessage);
    EXPECT_TRUE (scheduler->finished());
}

// Following the host's transport: beat 0 on the first bar line a latency ahead, every beat on its
// exact sample at the host's tempo, and silence when the transport stops.
TEST_F (SchedulerTest, FollowingPutsBeatsOnTheHostsTimelineAndStopsWithItsTransport)
{
    host->tempo = 90.0;                                 // a quarter note is 32000 samples
    host->stopTransportAt = static_cast<std::uint64_t> (sampleRate * 9.0);
    addNotes (16, 1.0);                                 // one a quarter note

    host->block (256);
    ASSERT_EQ (scheduler->startFollowing (0.0), SendResult::ok);
    ASSERT_EQ (scheduler->mode(), Scheduler::Mode::following);

    auto pumped = SendResult::ok;
    while (pumped == SendResult::ok && host->samples < static_cast<std::uint64_t> (sampleRate * 12.0))
    {
        pumped = scheduler->pump();
        host->block (256);
    }

    EXPECT_EQ (pumped, SendResult::transportStopped);
    EXPECT_TRUE (scheduler->finished()) << "what had not been written is dropped";
    ASSERT_GE (host->played.size(), 3u);
    EXPECT_EQ (host->played.front().sample % 128000, 0u) << "on a bar line (four quarter notes of 32000)";
    for (std::size_t i = 1; i < host->played.size(); ++i)
        EXPECT_EQ (host->played[i].sample - host->played[i - 1].sample, 32000u) << i;
    EXPECT_LE (host->played.back().sample, host->stopTransportAt + 256);
}

// Following a host that rounds its position in every block: while the tempo holds, the beats
// lie exactly a quarter note of samples apart however the host rounds, and on the host's beats to
// within its rounding; a tempo change is followed from the block that reports it, the beats
// before it staying where they were. The change comes 0.1 quarter note after a beat, so the next
// beat is not yet written when the host reports it (an event is written a lookahead ahead). A
// jump to another tempo soon moves the host's position far from where the old tempo puts it; a
// nudge of half a percent, as in a tempo ramp, stays within the host's rounding for most of a
// quarter note and must be followed all the same.
namespace
{
enum class TempoChange
{
    jump,
    nudge
};

void PrintTo (PositionRounding rounding, std::ostream* stream)
{
    const char* const names[] = { "Exact", "Jittered", "Truncated1920", "Rounded960", "Truncated1920TempoInexact" };
    *stream << names[static_cast<int> (rounding)];
}

void PrintTo (TempoChange change, std::ostream* stream) { *stream << (change == TempoChange::nudge ? "Nudged" : "Jumped"); }

class FollowingRoundedHost
    : public SchedulerTest,
      public ::testing::WithParamInterface<std::tuple<PositionRounding, double, std::vector<int>, TempoChange>>
{
};
} // namespace

TEST_P (FollowingRoundedHost, BeatsLieExactlyAQuarterNoteApartAndFollowATempoChange)
{
    const auto [rounding, tempo, lengths, change] = GetParam();
    const auto tempoAfter = change == TempoChange::nudge ? tempo * 1.005 : tempo > 120.0 ? 90.0 : 133.33;
    const auto samplesPerBeat = [] (double t) { return 60.0 / t * sampleRate; };
    const auto quantum = [&] (double t)
    {
        // What the host's rounding can move its reported position by, in samples.
        return rounding == PositionRounding::none || rounding == PositionRounding::jitter ? 0.0 : samplesPerBeat (t) / 1920.0;
    };

    host->tempo = tempo;
    host->rounding = rounding;
    constexpr int numBeats = 24, lastBefore = 10;
    addNotes (numBeats, 1.0);

    host->block (lengths[0]);
    ASSERT_EQ (scheduler->startFollowing (0.0), SendResult::ok);
    ASSERT_EQ (scheduler->mode(), Scheduler::Mode::following);

    std::uint64_t changedAt = 0;
    double changedAtQuarterNote = 0.0;
    for (std::size_t i = 1; host->played.size() < static_cast<std::size_t> (numBeats); ++i)
    {
        ASSERT_EQ (scheduler->pump(), SendResult::ok);
        if (changedAt == 0 && host->played.size() > lastBefore
            && host->samples >= host->played[lastBefore].sample + static_cast<std::uint64_t> (0.1 * samplesPerBeat (tempo)))
        {
            changedAt = host->samples;
            changedAtQuarterNote = host->quarterNoteAt (changedAt);
            host->changeTempo (tempoAfter);
        }
        host->block (lengths[i % lengths.size()]);
        ASSERT_LT (i, 2'000'000u);
    }

    ASSERT_EQ (host->played.size(), static_cast<std::size_t> (numBeats));
    ASSERT_GT (changedAt, host->played[lastBefore].sample);
    ASSERT_LT (changedAt, host->played[lastBefore + 1].sample);

    // Beat 0 on the host's bar line nearest where it played.
    const auto& played = host->played;
    const auto firstBeat = std::round (static_cast<double> (played[0].sample) / samplesPerBeat (tempo) / 4.0) * 4.0;
    for (int beat = 0; beat < numBeats; ++beat)
    {
        SCOPED_TRACE ("beat " + std::to_string (beat));
        const auto before = beat <= lastBefore;
        const auto first = before ? 0 : lastBefore + 1;
        const auto beatTempo = before ? tempo : tempoAfter;
        const auto sample = static_cast<double> (played[(std::size_t) beat].sample);
        EXPECT_EQ (played[(std::size_t) beat].note, beat);

        // Exact spacing from the first beat at this tempo.
        EXPECT_NEAR (sample - static_cast<double> (played[(std::size_t) first].sample), (beat - first) * samplesPerBeat (beatTempo), 1.0);

        // On the host's beat, within what its rounding hides.
        const auto onHostsBeat = before ? (firstBeat + beat) * samplesPerBeat (tempo)
                                        : static_cast<double> (changedAt) + (firstBeat + beat - changedAtQuarterNote) * samplesPerBeat (tempoAfter);
        EXPECT_NEAR (sample, onHostsBeat, quantum (beatTempo) + 1.0);
    }
    EXPECT_EQ (scheduler->lateEvents(), 0u);
}

namespace
{
std::string beatCaseName (const ::testing::TestParamInfo<FollowingRoundedHost::ParamType>& info)
{
    std::ostringstream name;
    PrintTo (std::get<0> (info.param), &name);
    const auto& lengths = std::get<2> (info.param);
    name << "Tempo" << static_cast<int> (std::get<1> (info.param) * 100)
         << "Blocks" << (lengths.size() > 1 ? std::string ("Varying") : std::to_string (lengths[0]));
    PrintTo (std::get<3> (info.param), &name);
    return name.str();
}
} // namespace

INSTANTIATE_TEST_SUITE_P (Hosts,
                          FollowingRoundedHost,
                          ::testing::Combine (::testing::Values (PositionRounding::none, PositionRounding::jitter,
                                                                 PositionRounding::truncated1920, PositionRounding::rounded960,
                                                                 PositionRounding::truncated1920TempoInexact),
                                              ::testing::Values (90.0, 100.0, 133.33),
                                              ::testing::Values (std::vector<int> { 64 }, std::vector<int> { 1024 },
                                                                 std::vector<int> { 1, 64, 100, 7, 512, 33, 0, 256, 2048, 3 }),
                                              ::testing::Values (TempoChange::jump, TempoChange::nudge)),
                          beatCaseName);
