// The C interface against a receiver's table in this process: results for every failure, sends
// that land in the ring, the scheduler through its handle, and handles of one table on several
// threads at once.

#include "../support/TemporaryHome.h"

#include <keyferry.h>

#include <protocol/clock/BlockClockFile.h>
#include <table/ReceiverTable.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace keyferry;

namespace
{
class CApi : public ::testing::Test
{
protected:
    void TearDown() override
    {
        keyferry_scheduler_free (scheduler);
        keyferry_link_free (link);
        keyferry_close (table);
    }

    void openAndLink()
    {
        ASSERT_EQ (receiver.RegisterReceiver ("Receiver"), 0);
        ASSERT_EQ (keyferry_open (nullptr, &table, nullptr, 0), KEYFERRY_OK);
        ASSERT_EQ (keyferry_link_open (table, 0, &link), KEYFERRY_OK);
    }

    std::vector<std::vector<std::uint8_t>> drain (int slot = 0)
    {
        juce::MidiBuffer buffer;
        receiver.ReadMidi (slot, buffer);
        std::vector<std::vector<std::uint8_t>> events;
        for (const auto metadata : buffer)
            events.emplace_back (metadata.data, metadata.data + metadata.numBytes);
        return events;
    }

    TemporaryHome home;
    ReceiverTable receiver;
    keyferry_table* table = nullptr;
    keyferry_link* link = nullptr;
    keyferry_scheduler* scheduler = nullptr;
};

const std::uint8_t noteOn[] = { 0x90, 60, 100 };
const std::uint8_t noteOff[] = { 0x80, 60, 0 };
} // namespace

TEST (CApiWithoutATable, OpenSaysWhyAndLeavesNoHandle)
{
    const TemporaryHome home;
    keyferry_table* table = reinterpret_cast<keyferry_table*> (1);
    char reason[64] = "unchanged";

    EXPECT_EQ (keyferry_open ("/nonexistent/receivers.dat", &table, reason, sizeof (reason)), KEYFERRY_NO_RECEIVERS);
    EXPECT_EQ (table, nullptr);
    EXPECT_STREQ (reason, "No such file or directory");
    EXPECT_EQ (keyferry_open ("/tmp", &table, reason, sizeof (reason)), KEYFERRY_TABLE_UNAVAILABLE);
    EXPECT_EQ (keyferry_open (nullptr, nullptr, nullptr, 0), KEYFERRY_INVALID_ARGUMENT);
    EXPECT_STREQ (keyferry_describe (KEYFERRY_RING_FULL), "ring full");
    EXPECT_EQ (keyferry_version_number(), KEYFERRY_VERSION_NUMBER);
}

TEST_F (CApi, SlotsLinksAndSendsLandInTheRing)
{
    openAndLink();
    char id[64], name[64];
    ASSERT_EQ (keyferry_slot_id (table, 0, id, sizeof (id)), KEYFERRY_OK);
    ASSERT_EQ (keyferry_slot_name (table, 0, name, sizeof (name)), KEYFERRY_OK);
    EXPECT_EQ (std::strlen (id), 32u);
    EXPECT_STREQ (name, "Receiver");
    EXPECT_EQ (keyferry_slot_held (table, 0), 1);
    EXPECT_EQ (keyferry_slot_held (table, 1), 0);
    EXPECT_EQ (keyferry_slot_id (table, 9, id, sizeof (id)), KEYFERRY_SLOT_OUT_OF_RANGE);

    keyferry_link* other = nullptr;
    EXPECT_EQ (keyferry_link_open (table, 1, &other), KEYFERRY_SLOT_NOT_HELD);
    EXPECT_EQ (other, nullptr);

    EXPECT_EQ (keyferry_send (link, 0, noteOn, sizeof (noteOn)), KEYFERRY_OK);
    const keyferry_message batch[] = { { 1, noteOff, sizeof (noteOff) }, { 2, noteOn, 2 } };
    size_t accepted = 99;
    EXPECT_EQ (keyferry_send_batch (link, batch, 2, &accepted), KEYFERRY_NOT_ONE_MESSAGE);
    EXPECT_EQ (accepted, 1u);
    EXPECT_EQ (keyferry_slot_unread_bytes (table, 0), 18u);
    EXPECT_EQ (drain(), (std::vector<std::vector<std::uint8_t>> { { 0x90, 60, 100 }, { 0x80, 60, 0 } }));
    EXPECT_EQ (keyferry_free_bytes (link), 4095u);

    EXPECT_EQ (keyferry_request_reset (link), KEYFERRY_OK);
    EXPECT_TRUE (receiver.TakeResetRequest (0));

    receiver.UnregisterReceiver (0);
    receiver.RegisterReceiver ("Receiver");
    EXPECT_EQ (keyferry_link_state (link), KEYFERRY_RECEIVER_CHANGED);
    EXPECT_EQ (keyferry_send (link, 0, noteOn, sizeof (noteOn)), KEYFERRY_RECEIVER_CHANGED);
}

TEST_F (CApi, NullHandlesAreRefusedNotFollowed)
{
    EXPECT_EQ (keyferry_send (nullptr, 0, noteOn, 3), KEYFERRY_INVALID_ARGUMENT);
    EXPECT_EQ (keyferry_link_open (nullptr, 0, &link), KEYFERRY_INVALID_ARGUMENT);
    EXPECT_EQ (keyferry_scheduler_pump (nullptr), KEYFERRY_INVALID_ARGUMENT);
    EXPECT_EQ (keyferry_slot_held (nullptr, 0), 0);
    EXPECT_EQ (keyferry_scheduler_finished (nullptr), 1);

    openAndLink();
    EXPECT_EQ (keyferry_send (link, 0, nullptr, 3), KEYFERRY_EMPTY_MESSAGE);
    EXPECT_EQ (keyferry_send_batch (link, nullptr, 1, nullptr), KEYFERRY_INVALID_ARGUMENT);
}

// The receiver here publishes no clock (a table without a processor), so the scheduler says so
// and sends as events fall due.
TEST_F (CApi, SchedulerWithoutAClockSendsAsDue)
{
    openAndLink();
    ASSERT_EQ (keyferry_scheduler_new (link, 0.0, &scheduler), KEYFERRY_OK);
    ASSERT_EQ (keyferry_scheduler_add (scheduler, 0.0, noteOn, sizeof (noteOn)), KEYFERRY_OK);
    EXPECT_EQ (keyferry_scheduler_add (scheduler, 0.0, noteOn, 2), KEYFERRY_NOT_ONE_MESSAGE);
    ASSERT_EQ (keyferry_scheduler_start (scheduler, 0.0), KEYFERRY_OK);
    EXPECT_EQ (keyferry_scheduler_mode (scheduler), KEYFERRY_MODE_AS_DUE);

    EXPECT_EQ (keyferry_scheduler_pump (scheduler), KEYFERRY_OK);
    EXPECT_EQ (keyferry_scheduler_finished (scheduler), 1);
    EXPECT_EQ (drain(), (std::vector<std::vector<std::uint8_t>> { { 0x90, 60, 100 } }));
}

TEST_F (CApi, ClockIsTheClaimsOwnOrNone)
{
    openAndLink();
    keyferry_clock clock {};
    clock.struct_size = sizeof (clock);
    EXPECT_EQ (keyferry_link_clock (link, &clock), KEYFERRY_NO_CLOCK) << "no clock file yet";

    // A receiver's block clock for this claim, as its processor would publish it.
    keyferry::BlockClockFile clocks;
    ASSERT_TRUE (clocks.open (keyferry::BlockClockFile::pathNextTo (ReceiverTable::getTableFile().getFullPathName().toStdString()), true));
    char id[keyferry::IdFieldSize];
    ASSERT_TRUE (receiver.CopyClaimId (0, id));
    keyferry::BlockClock published;
    keyferry::claimIdWords (id, published.claimId);
    keyferry::publish (clocks.shared()->clocks[0], published);
    EXPECT_EQ (keyferry_link_clock (link, &clock), KEYFERRY_NO_CLOCK) << "claimed, no block yet";

    published.sampleCount = 9600;
    published.blockLength = 64;
    published.sampleRate = 48000.0;
    published.flags = keyferry::clockHasPlayHead;
    keyferry::publish (clocks.shared()->clocks[0], published);

    ASSERT_EQ (keyferry_link_clock (link, &clock), KEYFERRY_OK);
    EXPECT_EQ (clock.sample_count, 9600u);
    EXPECT_EQ (clock.block_length, 64u);
    EXPECT_EQ (clock.sample_rate, 48000.0);
    EXPECT_EQ (clock.flags, KEYFERRY_CLOCK_HAS_PLAY_HEAD);

    // An older caller's smaller struct gets what it has room for.
    struct { uint32_t struct_size, flags; uint64_t block_start_nanos, sample_count; } older {};
    older.struct_size = sizeof (older);
    ASSERT_EQ (keyferry_link_clock (link, reinterpret_cast<keyferry_clock*> (&older)), KEYFERRY_OK);
    EXPECT_EQ (older.sample_count, 9600u);
    EXPECT_EQ (older.struct_size, sizeof (older));

    // A newer caller's larger struct: the fields this library does not know end in zeros.
    struct { keyferry_clock clock; uint64_t later[2]; } newer;
    std::memset (&newer, 0xab, sizeof (newer));
    newer.clock.struct_size = sizeof (newer);
    ASSERT_EQ (keyferry_link_clock (link, &newer.clock), KEYFERRY_OK);
    EXPECT_EQ (newer.clock.sample_count, 9600u);
    EXPECT_EQ (newer.clock.struct_size, sizeof (newer));
    EXPECT_EQ (newer.later[0], 0u);
    EXPECT_EQ (newer.later[1], 0u);

    // Once the receiver has let go, there is no clock of its to read.
    receiver.UnregisterReceiver (0);
    receiver.RegisterReceiver ("Receiver");
    EXPECT_EQ (keyferry_link_clock (link, &clock), KEYFERRY_RECEIVER_CHANGED);
}

// Every number the scheduler takes, given what is not a number, infinities and a value below 0:
// refused with its own result and nothing made or started, where a sane value is taken. With a
// clock file there, a patience that never runs out would keep start from ever returning.
TEST_F (CApi, SchedulerRefusesNumbersThatAreNotFiniteOrBelowZero)
{
    openAndLink();
    keyferry::BlockClockFile clocks;
    ASSERT_TRUE (clocks.open (keyferry::BlockClockFile::pathNextTo (ReceiverTable::getTableFile().getFullPathName().toStdString()), true));

    const auto fresh = [this]
    {
        keyferry_scheduler_free (scheduler);
        scheduler = nullptr;
        EXPECT_EQ (keyferry_scheduler_new (link, 0.0, &scheduler), KEYFERRY_OK);
        return scheduler;
    };

    struct Argument
    {
        const char* name;
        std::function<keyferry_result (double)> call;
        double sane;
        keyferry_result saneResult;
        bool belowZeroMeansSomething;
    };
    const Argument arguments[] = {
        { "latency", [&] (double value)
          {
              keyferry_scheduler* made = reinterpret_cast<keyferry_scheduler*> (1);
              const auto result = keyferry_scheduler_new (link, value, &made);
              EXPECT_EQ (made == nullptr, result != KEYFERRY_OK);
              keyferry_scheduler_free (made);
              return result;
          }, 0.05, KEYFERRY_OK, false },
        { "time", [&] (double value) { return keyferry_scheduler_add (fresh(), value, noteOn, sizeof (noteOn)); }, 1.5, KEYFERRY_OK, true },
        { "patience", [&] (double value)
          {
              const auto result = keyferry_scheduler_start (fresh(), value);
              EXPECT_EQ (keyferry_scheduler_mode (scheduler) == KEYFERRY_MODE_IDLE, result != KEYFERRY_OK);
              return result;
          }, 0.0, KEYFERRY_OK, false },
        // No block clock here: a sane patience ends in the host's missing transport.
        { "following patience", [&] (double value) { return keyferry_scheduler_start_following (fresh(), value); }, 0.0,
          KEYFERRY_NO_TRANSPORT, false },
    };

    constexpr auto infinity = std::numeric_limits<double>::infinity();
    for (const auto& argument : arguments)
    {
        SCOPED_TRACE (argument.name);
        EXPECT_EQ (argument.call (std::numeric_limits<double>::quiet_NaN()), KEYFERRY_INVALID_NUMBER);
        EXPECT_EQ (argument.call (infinity), KEYFERRY_INVALID_NUMBER);
        EXPECT_EQ (argument.call (-infinity), KEYFERRY_INVALID_NUMBER);
        EXPECT_EQ (argument.call (-0.5), argument.belowZeroMeansSomething ? KEYFERRY_OK : KEYFERRY_INVALID_NUMBER);
        EXPECT_EQ (argument.call (argument.sane), argument.saneResult);
    }

    EXPECT_STREQ (keyferry_describe (KEYFERRY_INVALID_NUMBER), "invalid number: NaN or infinite, or a latency or patience below 0");
}

// Each thread links to a receiver of its own on the one table, reads its clock and plays a
// scheduler through the link, all at once. The table was opened before any receiver made
// clocks.dat, so the threads' first clock reads are the ones that find the file.
TEST_F (CApi, HandlesOfOneTableWorkOnSeveralThreadsAtOnce)
{
    constexpr int threadCount = 4;
    constexpr int notesEach = 32;

    for (int slot = 0; slot < threadCount; ++slot)
        ASSERT_EQ (receiver.RegisterReceiver ("Receiver"), slot);
    ASSERT_EQ (keyferry_open (nullptr, &table, nullptr, 0), KEYFERRY_OK);

    keyferry::BlockClockFile clocks;
    ASSERT_TRUE (clocks.open (keyferry::BlockClockFile::pathNextTo (ReceiverTable::getTableFile().getFullPathName().toStdString()), true));
    for (int slot = 0; slot < threadCount; ++slot)
    {
        char id[keyferry::IdFieldSize];
        ASSERT_TRUE (receiver.CopyClaimId (slot, id));
        keyferry::BlockClock published;
        keyferry::claimIdWords (id, published.claimId);
        published.sampleCount = 1000u * static_cast<unsigned> (slot + 1);
        published.blockLength = 64;
        published.sampleRate = 48000.0;
        keyferry::publish (clocks.shared()->clocks[slot], published);
    }

    std::atomic<bool> go { false };
    const auto play = [&] (int slot)
    {
        while (! go.load())
            std::this_thread::yield();

        keyferry_link* own = nullptr;
        ASSERT_EQ (keyferry_link_open (table, slot, &own), KEYFERRY_OK);
        EXPECT_EQ (keyferry_slot_held (table, slot), 1);

        keyferry_scheduler* playing = nullptr;
        ASSERT_EQ (keyferry_scheduler_new (own, 0.0, &playing), KEYFERRY_OK);

        for (int note = 0; note < notesEach; ++note)
        {
            keyferry_clock clock {};
            clock.struct_size = sizeof (clock);
            ASSERT_EQ (keyferry_link_clock (own, &clock), KEYFERRY_OK);
            EXPECT_EQ (clock.sample_count, 1000u * static_cast<unsigned> (slot + 1));

            const std::uint8_t event[] = { static_cast<std::uint8_t> (0x90 | slot), static_cast<std::uint8_t> (note), 100 };
            EXPECT_EQ (keyferry_scheduler_add (playing, 0.0, event, sizeof (event)), KEYFERRY_OK);
        }

        // The published clock does not say yes to timed delivery: every event is due at once.
        EXPECT_EQ (keyferry_scheduler_start (playing, 0.0), KEYFERRY_OK);
        EXPECT_EQ (keyferry_scheduler_pump (playing), KEYFERRY_OK);
        EXPECT_EQ (keyferry_scheduler_finished (playing), 1);

        keyferry_scheduler_free (playing);
        keyferry_link_free (own);
    };

    std::vector<std::thread> threads;
    for (int slot = 0; slot < threadCount; ++slot)
        threads.emplace_back (play, slot);
    go.store (true);
    for (auto& thread : threads)
        thread.join();

    // Each receiver got its own notes, each once, in order.
    for (int slot = 0; slot < threadCount; ++slot)
    {
        std::vector<std::vector<std::uint8_t>> expected;
        for (int note = 0; note < notesEach; ++note)
            expected.push_back ({ static_cast<std::uint8_t> (0x90 | slot), static_cast<std::uint8_t> (note), 100 });
        EXPECT_EQ (drain (slot), expected) << "receiver " << slot + 1;
    }
}
