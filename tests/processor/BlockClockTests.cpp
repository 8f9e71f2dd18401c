// The block clock the receiver publishes into clocks.dat, and the ring's markers: timed messages
// on their samples, resets in ring order.

#include "../support/TableFileView.h"
#include "../support/TemporaryHome.h"

#include <protocol/clock/BlockClockFile.h>
#include <processor/KeyferryReceiverProcessor.h>
#include <sender/RingWriter.h>

#include <gtest/gtest.h>

#include <vector>

using namespace keyferry;

namespace
{
using keyferry::BlockClock;

struct Played
{
    std::uint64_t sample; // on the receiver's running count
    int note;

    bool operator== (const Played& other) const { return sample == other.sample && note == other.note; }
};

std::ostream& operator<< (std::ostream& stream, const Played& played)
{
    return stream << "{" << played.sample << ": " << played.note << "}";
}

// A play head that says what the test wants.
struct FixedPlayHead final : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override { return info; }
    PositionInfo info;
};

class BlockClockTest : public ::testing::Test
{
protected:
    BlockClockTest()
    {
        processor.prepareToPlay (48000.0, 512);
        clocks.open (keyferry::BlockClockFile::pathNextTo (home.getTableFile().getFullPathName().toStdString()), false);
    }

    // One block; what came out, placed on the receiver's running count.
    std::vector<Played> process (int numSamples)
    {
        juce::AudioBuffer<float> audio (2, numSamples);
        juce::MidiBuffer midi;
        processor.processBlock (audio, midi);
        std::vector<Played> played;
        for (const auto metadata : midi)
            if (metadata.getMessage().isNoteOn())
                played.push_back ({ processed + static_cast<std::uint64_t> (metadata.samplePosition), metadata.data[1] });
        processed += static_cast<std::uint64_t> (numSamples);
        return played;
    }

    BlockClock clock() const
    {
        BlockClock value;
        EXPECT_TRUE (keyferry::read (clocks.shared()->clocks[0], value));
        return value;
    }

    // Starts the claim's count at 'sample', as a session that long would have it.
    void startCountAt (std::uint64_t sample)
    {
        processor.advanceSampleCount (sample);
        processed = sample;
    }

    // A note-on to play at the given sample of the receiver's running count.
    SendResult trySendAt (std::uint64_t sample, int note, std::int32_t positionWithoutMarkers = 0)
    {
        const std::uint8_t bytes[] = { 0x90, static_cast<std::uint8_t> (note), 100 };
        OutgoingMessage message { positionWithoutMarkers, bytes, sizeof (bytes) };
        message.playAt = sample;
        return writer.append (message);
    }

    void sendAt (std::uint64_t sample, int note) { ASSERT_EQ (trySendAt (sample, note), SendResult::ok); }

    // A note-on at an offset in the next block, as any peer writes it.
    void sendPlain (std::int32_t position, int note)
    {
        const std::uint8_t bytes[] = { 0x90, static_cast<std::uint8_t> (note), 100 };
        ASSERT_EQ (writer.append ({ position, bytes, sizeof (bytes) }), SendResult::ok);
    }

    bool ringDrained() { return view.slot (0).readPos.load() == view.slot (0).writePos.load(); }

    TemporaryHome home;
    KeyferryReceiverProcessor processor;
    TableFileView view { home.getTableFile() };
    keyferry::RingWriter writer { view.slot (0) };
    keyferry::BlockClockFile clocks;
    std::uint64_t processed = 0;
};
} // namespace

TEST_F (BlockClockTest, EachBlockIsPublishedWithItsPlaceInTheClaimsSampleCount)
{
    ASSERT_TRUE (clocks.isOpen());
    std::uint64_t claim[keyferry::ClaimIdWords];
    keyferry::claimIdWords (view.slot (0).id, claim);

    for (const int length : { 64, 100, 1, 0, 2048 })
    {
        const auto before = keyferry::monotonicNanos();
        const auto countBefore = processed;
        process (length);
        const auto published = clock();

        EXPECT_EQ (published.sampleCount, countBefore);
        EXPECT_EQ (published.blockLength, static_cast<std::uint32_t> (length));
        EXPECT_EQ (published.sampleRate, 48000.0);
        EXPECT_GE (published.blockStartNanos, before);
        EXPECT_LE (published.blockStartNanos, keyferry::monotonicNanos());
        EXPECT_FALSE (published.has (keyferry::clockHasPlayHead));
        EXPECT_TRUE (std::equal (std::begin (claim), std::end (claim), std::begin (published.claimId)));
    }
}

TEST_F (BlockClockTest, NewClaimStartsItsOwnCountUnderItsOwnIdentifier)
{
    process (512);
    const auto first = clock();
    processor.releaseResources();
    processor.prepareToPlay (48000.0, 512);

    // Claimed, no block yet: nothing of the previous claim's time is left to go by.
    const auto claimed = clock();
    EXPECT_FALSE (std::equal (std::begin (first.claimId), std::end (first.claimId), std::begin (claimed.claimId)));
    EXPECT_FALSE (claimed.hasBlock());
    EXPECT_EQ (claimed.blockStartNanos, 0u);
    EXPECT_EQ (claimed.blockLength, 0u);

    process (64);
    const auto second = clock();

    EXPECT_EQ (second.sampleCount, 0u);
    EXPECT_TRUE (second.hasBlock());
    EXPECT_TRUE (std::equal (std::begin (claimed.claimId), std::end (claimed.claimId), std::begin (second.claimId)));
}

// A receiver killed between its record's two sequence stores leaves the sequence odd; the next
// claim's blocks must read again.
TEST_F (BlockClockTest, ARecordLeftOddByAKilledWriterReadsAgainAfterTheNextBlock)
{
    process (64);
    auto& record = clocks.shared()->clocks[0];
    record.sequence.store (record.sequence.load() + 1);

    processor.releaseResources();
    processor.prepareToPlay (48000.0, 512);
    process (64);
    process (32);

    BlockClock value;
    ASSERT_TRUE (keyferry::read (record, value));
    EXPECT_EQ (value.sampleCount, 64u);
    EXPECT_EQ (value.blockLength, 32u);
}

TEST_F (BlockClockTest, PlayHeadIsPublishedAsTheHostGivesIt)
{
    FixedPlayHead playHead;
    playHead.info.setIsPlaying (true);
    playHead.info.setBpm (96.0);
    playHead.info.setPpqPosition (8.5);
    playHead.info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 });
    playHead.info.setTimeInSamples (96000);
    processor.setPlayHead (&playHead);

    process (64);
    const auto published = clock();

    EXPECT_TRUE (published.has (keyferry::clockHasPlayHead));
    EXPECT_TRUE (published.has (keyferry::clockPlaying));
    EXPECT_EQ (published.tempo, 96.0);
    EXPECT_EQ (published.ppqPosition, 8.5);
    EXPECT_EQ (published.timeSignature, 3u | 4u << 16);
    EXPECT_EQ (published.hostSamplePosition, 96000);

    playHead.info = {};
    process (64);
    EXPECT_TRUE (clock().has (keyferry::clockHasPlayHead));
    EXPECT_FALSE (clock().has (keyferry::clockTempoKnown));
    processor.setPlayHead (nullptr);
}

// Long sessions: the count starts just below where 32-bit positions would wrap or turn negative.
class LongSessionTest : public BlockClockTest, public ::testing::WithParamInterface<std::uint64_t>
{
};

INSTANTIATE_TEST_SUITE_P (Counts, LongSessionTest,
                          ::testing::Values (0, (1ull << 31) - 1000, (1ull << 32) - 1000, (1ull << 40) - 1000));

// Blocks of every length changing every block, messages of several sizes written as the ring
// frees (so it wraps, with fillers at its end), some of them far ahead: each note comes out on
// its sample, none is lost, none is late.
TEST_P (LongSessionTest, TimedMessagesComeOutOnTheirSamplesWhateverTheBlockLengths)
{
    startCountAt (GetParam());
    process (16);
    ASSERT_TRUE (clock().has (keyferry::clockReadsMarkers));

    std::vector<Played> expected;
    std::vector<std::uint8_t> sysex (200, 0x11);
    sysex.front() = 0xf0;
    sysex.back() = 0xf7;

    const auto first = processed + 2000;
    int next = 0;
    std::vector<Played> played;
    const int lengths[] = { 1, 64, 100, 7, 4096, 33, 0, 256, 2048, 3 };
    for (int i = 0; processed < first + 400 * 97 + 5000; ++i)
    {
        // Keep writing ahead while the ring has room: notes 97 samples apart, a long message
        // between every few.
        while (next < 400)
        {
            const auto sample = first + static_cast<std::uint64_t> (next) * 97;
            if (next % 5 == 0)
            {
                OutgoingMessage message { 0, sysex.data(), sysex.size() };
                message.playAt = sample;
                if (writer.append (message) != SendResult::ok)
                    break;
            }
            if (trySendAt (sample, next % 128) != SendResult::ok)
                break;
            expected.push_back ({ sample, next % 128 });
            ++next;
        }

        const auto block = process (lengths[i % 10]);
        played.insert (played.end(), block.begin(), block.end());
    }

    EXPECT_EQ (next, 400);
    EXPECT_EQ (played, expected);
    EXPECT_EQ (clock().lateMessages, 0u);
    EXPECT_EQ (clock().sampleCount + clock().blockLength, processed);
}

TEST_P (LongSessionTest, LateMessagesComeOutAtTheNextBlocksStartAndAreCounted)
{
    startCountAt (GetParam());
    const auto start = processed;
    process (100);
    sendAt (start + 50, 1);  // passed already
    sendAt (start + 130, 2); // in the next block
    if (start > 100)
        sendAt (start - 100, 3); // long passed

    auto expected = std::vector<Played> { { start + 100, 1 }, { start + 130, 2 } };
    if (start > 100)
        expected.insert (expected.begin() + 1, { start + 100, 3 });
    EXPECT_EQ (process (64), expected);
    EXPECT_EQ (clock().lateMessages, start > 100 ? 2u : 1u);
}

// Whatever peers left behind, a plain message means what it always meant.
TEST_P (LongSessionTest, PlainMessageAfterTimedOnesLandsAtItsOffset)
{
    startCountAt (GetParam());
    process (64);
    sendAt (processed + 10, 1);
    sendAt (processed + 100000, 2); // waits long after the plain one has played
    sendPlain (300, 3);

    EXPECT_EQ (process (512), (std::vector<Played> { { processed + 10, 1 }, { processed + 300, 3 } }));
    EXPECT_TRUE (ringDrained()) << "nothing waits in the ring";
}

// The ring is never the queue: what waits for its time holds back nothing behind it.
TEST_F (BlockClockTest, WaitingMessageHoldsNothingBack)
{
    process (64);
    for (int note = 0; note < 100; ++note)
    {
        sendAt (processed + 48000 + static_cast<std::uint64_t> (note), note);
        sendPlain (note % 64, note);
        EXPECT_EQ (process (64).size(), 1u);
        EXPECT_TRUE (ringDrained());
    }
}

// When the receiver's store is full, the rest waits in the ring, in order; none is dropped.
TEST_F (BlockClockTest, FullStoreLeavesTheRestInTheRing)
{
    process (64);
    const auto due = processed + 10000;
    std::vector<Played> expected;
    int note = 0;
    for (auto sentAny = true; sentAny;)
    {
        sentAny = false;
        while (trySendAt (due + static_cast<std::uint64_t> (note), note % 128) == SendResult::ok)
        {
            expected.push_back ({ due + static_cast<std::uint64_t> (note), note % 128 });
            ++note;
            sentAny = true;
        }
        EXPECT_TRUE (process (64).empty());
    }
    EXPECT_GT (note, WaitingMessages::capacity);
    EXPECT_FALSE (ringDrained()) << "what did not fit waits in the ring";

    std::vector<Played> played;
    while (processed < due + 2000)
    {
        const auto block = process (256);
        played.insert (played.end(), block.begin(), block.end());
    }
    EXPECT_EQ (played, expected);
    EXPECT_TRUE (ringDrained());
    EXPECT_EQ (clock().lateMessages, 0u);
}

TEST_F (BlockClockTest, MessageBeyondTheHorizonIsDroppedAndCounted)
{
    process (64);
    sendAt (processed + 48000 * 61, 1); // further ahead than the receiver holds
    sendAt (processed + 10, 2);

    EXPECT_EQ (process (64), (std::vector<Played> { { processed + 10, 2 } }));
    EXPECT_EQ (clock().droppedMessages, 1u);
}

// A reset marker in ring order: what came before it and has not played is cancelled, what comes
// after it plays, in the same block too.
TEST_F (BlockClockTest, ResetMarkerCancelsWhatCameBeforeAndKeepsWhatFollows)
{
    process (64);
    sendAt (processed + 20, 1);
    sendAt (processed + 5000, 2); // waiting for its time when the reset comes
    process (64);
    sendAt (processed + 30, 3);
    sendPlain (40, 4);
    ASSERT_EQ (writer.append (OutgoingMessage::resetMarker()), SendResult::ok);
    sendAt (processed + 10, 5);
    sendPlain (50, 6);
    sendAt (processed + 3000, 7);

    juce::AudioBuffer<float> audio (2, 64);
    juce::MidiBuffer midi;
    processor.processBlock (audio, midi);
    int silencing = 0;
    std::vector<int> notes;
    for (const auto metadata : midi)
    {
        const auto message = metadata.getMessage();
        if (message.isAllNotesOff() || message.isAllSoundOff())
        {
            EXPECT_EQ (metadata.samplePosition, 0);
            EXPECT_TRUE (notes.empty()) << "the silence comes before what follows it";
            ++silencing;
        }
        else if (message.isNoteOn())
            notes.push_back (message.getNoteNumber());
    }
    processed += 64;

    EXPECT_EQ (silencing, 32);
    EXPECT_EQ (notes, (std::vector<int> { 5, 6 }));

    std::vector<Played> later;
    while (processed < 8000)
    {
        const auto block = process (512);
        later.insert (later.end(), block.begin(), block.end());
    }
    ASSERT_EQ (later.size(), 1u) << "note 2 was cancelled, note 7 plays";
    EXPECT_EQ (later[0].note, 7);
}

// The reset request of receivers.dat cancels what waits for its time; what the ring holds, sent
// after it or not, still plays.
TEST_F (BlockClockTest, ResetRequestCancelsWhatWaitsAndKeepsTheRing)
{
    process (64);
    sendAt (processed + 1000, 1);
    process (64); // note 1 now waits in the receiver
    view.slot (0).resetRequested = 1;
    sendAt (processed + 10, 2);

    EXPECT_EQ (process (64), (std::vector<Played> { { processed + 10, 2 } }));
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE (process (64).empty());
    EXPECT_TRUE (ringDrained());
}

// A block of no samples plays nothing: what is due waits for the next one.
TEST_F (BlockClockTest, EmptyBlockKeepsTimedMessagesForTheNext)
{
    process (64);
    sendAt (processed + 5, 1);
    EXPECT_TRUE (process (0).empty());
    EXPECT_EQ (process (64), (std::vector<Played> { { processed + 5, 1 } }));
    EXPECT_EQ (clock().lateMessages, 0u);
}
