// processBlock must not allocate once warmed up, however many messages and resets arrive. This
// binary counts every heap allocation of the calling thread (support/AllocationCounter).

#include "../support/AllocationCounter.h"
#include "../support/TableFileView.h"
#include "../support/TemporaryHome.h"

#include <processor/KeyferryReceiverProcessor.h>
#include <sender/RingWriter.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

using namespace keyferry;

namespace
{
using keyferry::RingSize;

// The framework's VST3 wrapper reserves this much in the MIDI buffer it hands to processBlock.
constexpr int wrapperMidiReserve = 2048;

class BlockAllocation : public ::testing::Test
{
protected:
    BlockAllocation()
    {
        processor.prepareToPlay (48000.0, blockSize);
        midi.ensureSize (wrapperMidiReserve);
    }

    int processOnce()
    {
        midi.clear();
        processor.processBlock (audio, midi);
        return midi.getNumEvents();
    }

    static constexpr int blockSize = 64;
    const TemporaryHome home;
    KeyferryReceiverProcessor processor;
    const TableFileView view { home.getTableFile() };
    keyferry::ReceiverSlot& slot = view.slot (0);
    juce::AudioBuffer<float> audio { 2, blockSize };
    juce::MidiBuffer midi;
};

std::vector<std::uint8_t> sysex (std::size_t size)
{
    std::vector<std::uint8_t> bytes (size, 0x11);
    bytes.front() = 0xf0;
    bytes.back() = 0xf7;
    return bytes;
}

std::uint32_t putSysex (keyferry::ReceiverSlot& slot, std::uint32_t offset, std::int32_t samplePosition, std::size_t size)
{
    const auto msgSize = static_cast<std::uint16_t> (size);
    const auto bytes = sysex (size);
    std::memcpy (slot.ring + offset, &samplePosition, 4);
    std::memcpy (slot.ring + offset + 4, &msgSize, 2);
    std::memcpy (slot.ring + offset + 6, bytes.data(), size);
    return offset + 6 + static_cast<std::uint32_t> (size);
}
} // namespace

TEST_F (BlockAllocation, WarmedUpBlocksWithMessagesAndResetsAllocateNothing)
{
    ASSERT_EQ (processor.getSlotIndex(), 0);
    keyferry::RingWriter peer (slot);

    // Fills the ring as far as it goes, with a reset request on top.
    const auto load = [&] (int round)
    {
        const std::uint8_t noteOn[] = { 0x90, static_cast<std::uint8_t> (round & 0x7f), 100 };
        const std::uint8_t sysexBytes[] = { 0xf0, 1, 2, 3, 4, 5, 6, 7, 0xf7 };
        for (int i = 0;; ++i)
        {
            const auto result = (i % 5 == 0) ? peer.append ({ i % blockSize, sysexBytes, sizeof (sysexBytes) })
                                             : peer.append ({ i % blockSize, noteOn, sizeof (noteOn) });
            if (result != keyferry::SendResult::ok)
                break;
        }
        slot.resetRequested = 1;
    };

    // The first full ring grows the host's buffer past what the wrapper reserved, once.
    for (int round = 0; round < 3; ++round)
    {
        load (round);
        processOnce();
    }

    long eventsOut = 0;
    for (int round = 0; round < 50; ++round)
    {
        load (round);
        const AllocationCounter counter;
        eventsOut += processOnce();
        eventsOut += processOnce(); // and an empty block
    }

    EXPECT_EQ (allocations.load(), 0);
    EXPECT_GT (eventsOut, 50 * 300) << "the blocks carried full rings";
}

// The longest walk: a peer that went on at 0 while the reader stood in the ring's last bytes
// fills the whole ring with system-exclusive messages. Our scratch buffers hold that from the
// first block; the only allocation is the host's buffer growing once past the wrapper's reserve,
// which nothing on our side can prevent without swapping storage of our own into a buffer that
// belongs to the wrapper.
TEST_F (BlockAllocation, LongestWalkGrowsOnlyTheHostsBufferAndOnlyOnce)
{
    const auto runLongestWalk = [&]
    {
        std::uint32_t end = 0;
        while (end + 6 + 256 <= RingSize)
            end = putSysex (slot, end, 1, 256);
        ASSERT_EQ (putSysex (slot, end, 1, RingSize - end - 6), RingSize);
        slot.readPos = RingSize - 5;
        slot.writePos = RingSize;
        slot.resetRequested = 1;

        int events = 0;
        {
            const AllocationCounter counter;
            events = processOnce();
        }
        EXPECT_EQ (events, 32 + 16);
        EXPECT_EQ (slot.readPos.load(), RingSize);
    };

    runLongestWalk();
    EXPECT_EQ (allocations.exchange (0), 1) << "the host's buffer grows once";
    runLongestWalk();
    EXPECT_EQ (allocations.load(), 0);
}

namespace
{
// The timed path, round after round: rings full of timed note-ons (a reset marker among them,
// where asked) each followed by a block, then some blocks more. Everything the store of waiting
// messages takes, holds and lets go, and every reset marker, must come without an allocation.
struct TimedCase
{
    const char* name;
    int leadBlocks;    // a round's messages play this many blocks after the round starts
    int ringsPerRound;
    int blocksAfter;
    bool resetMarker;  // one in the middle of each ring
    int minimumEvents; // out of the counted rounds, so that the case does what it says
};

void PrintTo (const TimedCase& testCase, std::ostream* stream) { *stream << testCase.name; }

class TimedBlockAllocation : public BlockAllocation, public ::testing::WithParamInterface<TimedCase>
{
protected:
    // One round; returns the events its blocks put out.
    long runRound (int round)
    {
        const auto& param = GetParam();
        keyferry::RingWriter peer (slot);
        const auto playAt = samples + static_cast<std::uint64_t> (param.leadBlocks * blockSize);
        long events = 0;

        for (int ring = 0; ring < param.ringsPerRound; ++ring)
        {
            for (int i = 0;; ++i)
            {
                const std::uint8_t noteOn[] = { 0x90, static_cast<std::uint8_t> ((round + i) & 0x7f), 100 };
                keyferry::OutgoingMessage message { 0, noteOn, sizeof (noteOn) };
                message.playAt = playAt + static_cast<std::uint64_t> (i % blockSize);
                if (param.resetMarker && i == 40)
                    message = keyferry::OutgoingMessage::resetMarker();
                if (peer.append (message) != keyferry::SendResult::ok)
                    break;
            }
            events += countedBlock();
        }

        for (int block = 0; block < param.blocksAfter; ++block)
            events += countedBlock();
        return events;
    }

    int countedBlock()
    {
        const AllocationCounter counter;
        samples += blockSize;
        return processOnce();
    }

    std::uint64_t samples = 0; // the receiver's count of the claim, as processOnce moves it on
};
} // namespace

TEST_P (TimedBlockAllocation, StoreAndMarkersAllocateNothing)
{
    ASSERT_EQ (processor.getSlotIndex(), 0);

    // The first rounds grow the host's buffer past what the wrapper reserved, once.
    for (int round = 0; round < 3; ++round)
        runRound (round);
    allocations.store (0);

    long events = 0;
    for (int round = 3; round < 20; ++round)
        events += runRound (round);

    EXPECT_EQ (allocations.load(), 0);
    EXPECT_GE (events, GetParam().minimumEvents);
}

INSTANTIATE_TEST_SUITE_P (
    Timed,
    TimedBlockAllocation,
    ::testing::Values (
        // Due far ahead: the store fills over the first rounds, then the ring waits in front of
        // a marker (back-pressure) and nothing comes out.
        TimedCase { "StoreFillsUpAndHoldsTheRingBack", 10000, 1, 0, false, 0 },
        // Six rings' worth waits, then comes out in one block: 906 note-ons.
        TimedCase { "FullStoreReleasedInOneBlock", 8, 6, 3, false, 17 * 900 },
        // Each ring cancels what waits and silences (32 events), and the rest of the last ring
        // plays: about 110 note-ons a round.
        TimedCase { "ResetMarkersClearTheStore", 8, 2, 7, true, 17 * (2 * 32 + 100) }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });
