// The listening side of the C interface against a transmitter slot published in this process:
// results for every failure, every event handed out exactly once whatever the caller's array,
// lost entries told once, the claim's last events before its end, an older caller's smaller
// event, listeners on several threads at once, and sending on an exact receiver sample.

#include "../support/RingMessages.h"
#include "../support/TemporaryHome.h"

#include <keyferry.h>

#include <protocol/clock/BlockClockFile.h>
#include <protocol/transmit/EventPublisher.h>
#include <protocol/transmit/TransmitterFile.h>
#include <sender/MappedTableFile.h>
#include <sender/TransmitterListener.h>
#include <table/ReceiverTable.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

using namespace keyferry;

namespace
{
using Bytes = std::vector<std::uint8_t>;

// A transmitter's claim in the user's transmitters.dat (in a temporary HOME) and its publisher.
class CApiListener : public ::testing::Test
{
protected:
    // TemporaryHome gives the user a fresh home folder, so defaultPath names a transmitters.dat
    // that no other run shares. The claim must land on slot 0, which the C interface calls
    // transmitter 1.
    void SetUp() override
    {
        const auto path = TransmitterListener::defaultPath();
        std::filesystem::create_directories (std::filesystem::path (path).parent_path());
        ASSERT_TRUE (file.open (path, true));
        // A fixed id, so the attached transmitter's id can be compared with it.
        std::snprintf (id, sizeof (id), "%s", "00000001-0000-0000-0000-000000000000");
        ASSERT_EQ (file.claim (id, "Transmitter", own), 0);
        publisher.start (file.shared()->slots[0], id);
    }

    // Runs after every test; listener is still null when a test opened none.
    void TearDown() override { keyferry_listener_free (listener); }

    void openAndAttach (int fromClaimStart = 0)
    {
        ASSERT_EQ (keyferry_listener_open (nullptr, &listener), KEYFERRY_OK);
        // Number 1 is slot 0, the slot SetUp claimed.
        ASSERT_EQ (keyferry_listener_attach (listener, 1, fromClaimStart), KEYFERRY_OK);
    }

    struct Timed
    {
        int offset;
        Bytes bytes;
    };

    // One block of 64 samples at 48 kHz and 120 bpm, a quarter note on from the last.
    void block (const std::vector<Timed>& events)
    {
        BlockClock clock;
        clock.blockLength = 64;
        clock.sampleRate = 48000.0;
        // Each block starts 1 ms after the last and one quarter note further on. For example, the
        // third block (blocks = 2) starts at 5.002 s with ppqPosition 2.0.
        clock.blockStartNanos = 5'000'000'000ull + blocks * 1'000'000ull;
        clock.flags = clockHasPlayHead | clockPlaying | clockTempoKnown | clockPpqKnown | clockTimeSignatureKnown;
        clock.tempo = 120.0;
        clock.ppqPosition = static_cast<double> (blocks);
        clock.timeSignature = 4u | 4u << 16;
        publisher.beginBlock (clock, 0.0);
        for (const auto& event : events)
            ASSERT_TRUE (publisher.add (event.offset, event.bytes.data(), event.bytes.size()));
        publisher.endBlock();
        // blocks counts every block published so far, across all rounds of a test; expected block
        // numbers and samples are worked out from it.
        ++blocks;
    }

    // Everything the listener hands out until nothing is new, 'capacity' events a call.
    struct Taken
    {
        std::vector<keyferry_event> events;
        std::vector<Bytes> bytes;
        std::uint64_t lost = 0;
        keyferry_result last = KEYFERRY_OK;
    };

    // Stops at the first call that hands out nothing or returns anything but OK. lost is summed
    // over every call, and the bytes are copied out as each call returns.
    Taken takeAll (std::size_t capacity)
    {
        Taken taken;
        std::vector<keyferry_event> array (capacity);
        for (;;)
        {
            size_t count = 0;
            uint64_t lost = 0;
            taken.last = keyferry_listener_poll (listener, array.data(), capacity, sizeof (keyferry_event), &count, &lost);
            taken.lost += lost;
            for (size_t i = 0; i < count; ++i)
            {
                taken.events.push_back (array[i]);
                taken.bytes.emplace_back (array[i].data, array[i].data + array[i].size);
            }
            if (count == 0 || taken.last != KEYFERRY_OK)
                return taken;
        }
    }

    TemporaryHome home;
    TransmitterFile file;
    TransmitterFile::OwnClaim own;
    char id[IdFieldSize] {};
    EventPublisher publisher;
    keyferry_listener* listener = nullptr;
    std::uint64_t blocks = 0;
};

Bytes sysex (std::size_t size, std::uint8_t fill)
{
    Bytes bytes (size, fill);
    // Framed by F0 and F7 with 'fill' between; at 100 bytes it spans several ring entries.
    bytes.front() = 0xf0;
    bytes.back() = 0xf7;
    return bytes;
}
} // namespace

TEST (CApiListenerWithoutAFile, SaysSoAndRefusesWhatIsNotThere)
{
    const TemporaryHome home;
    // Set to a non-null value first, so the check below shows that a failed open writes null.
    keyferry_listener* listener = reinterpret_cast<keyferry_listener*> (1);
    EXPECT_EQ (keyferry_listener_open (nullptr, &listener), KEYFERRY_NO_TRANSMITTERS);
    EXPECT_EQ (listener, nullptr);
    // A path that names a folder, not a transmitter file, counts as unavailable rather than
    // missing.
    EXPECT_EQ (keyferry_listener_open ("/tmp", &listener), KEYFERRY_TRANSMITTERS_UNAVAILABLE);
    EXPECT_EQ (keyferry_listener_open (nullptr, nullptr), KEYFERRY_INVALID_ARGUMENT);
    EXPECT_STREQ (keyferry_describe (KEYFERRY_TRANSMITTER_CHANGED), "the transmitter has gone (its number was released)");

    // Preset to 9 to show that even a rejected poll sets count to 0.
    size_t count = 9;
    EXPECT_EQ (keyferry_listener_poll (nullptr, nullptr, 0, sizeof (keyferry_event), &count, nullptr), KEYFERRY_INVALID_ARGUMENT);
    EXPECT_EQ (count, 0u);
    EXPECT_EQ (keyferry_listener_attach (nullptr, 1, 0), KEYFERRY_INVALID_ARGUMENT);
    EXPECT_EQ (keyferry_transmitter_held (nullptr, 1), 0);
}

TEST_F (CApiListener, NumbersRunFromOneToNineAndOnlyHeldOnesAttach)
{
    ASSERT_EQ (keyferry_listener_open (nullptr, &listener), KEYFERRY_OK);
    char name[32], claim[64];
    EXPECT_EQ (keyferry_transmitter_held (listener, 1), 1);
    EXPECT_EQ (keyferry_transmitter_held (listener, 2), 0);
    ASSERT_EQ (keyferry_transmitter_name (listener, 1, name, sizeof (name)), KEYFERRY_OK);
    ASSERT_EQ (keyferry_transmitter_id (listener, 1, claim, sizeof (claim)), KEYFERRY_OK);
    EXPECT_STREQ (name, "Transmitter");
    EXPECT_STREQ (claim, id);

    size_t count = 0;
    keyferry_event event;
    // Polling before any attach is refused.
    EXPECT_EQ (keyferry_listener_poll (listener, &event, 1, sizeof (event), &count, nullptr), KEYFERRY_NOT_LISTENING);
    for (const int outside : { 0, 10, -1 })
    {
        EXPECT_EQ (keyferry_listener_attach (listener, outside, 0), KEYFERRY_SLOT_OUT_OF_RANGE) << outside;
        EXPECT_EQ (keyferry_transmitter_name (listener, outside, name, sizeof (name)), KEYFERRY_SLOT_OUT_OF_RANGE) << outside;
    }
    // Slot 1 (number 2) is free, so it cannot be attached.
    EXPECT_EQ (keyferry_listener_attach (listener, 2, 0), KEYFERRY_TRANSMITTER_NOT_HELD);
    EXPECT_EQ (keyferry_listener_transmitter (listener), 0);
    ASSERT_EQ (keyferry_listener_attach (listener, 1, 0), KEYFERRY_OK);
    EXPECT_EQ (keyferry_listener_transmitter (listener), 1);

    keyferry_transmitter_clock clock {};
    // There is no clock before any block. After two blocks the clock is the second one: block 1,
    // starting on sample 64, at quarter note 1.
    EXPECT_EQ (keyferry_listener_clock (listener, &clock, sizeof (clock)), KEYFERRY_NO_CLOCK);
    block ({});
    block ({});
    ASSERT_EQ (keyferry_listener_clock (listener, &clock, sizeof (clock)), KEYFERRY_OK);
    EXPECT_EQ (clock.block, 1u);
    EXPECT_EQ (clock.sample_count, 64u);
    EXPECT_EQ (clock.ppq_position, 1.0);
}

// However small the caller's array, every event comes out once, in order, with its sample, its
// bytes (a system-exclusive message of several entries among them), its block's clock, its time
// on this machine's clock and its quarter note.
TEST_F (CApiListener, EveryEventComesOutOnceWhateverTheArray)
{
    // Capacities 1, 2 and 3 split each block's four events across polls at different points; 64
    // takes all twelve events in one call.
    for (const std::size_t capacity : { 1u, 2u, 3u, 64u })
    {
        SCOPED_TRACE (capacity);
        keyferry_listener_free (listener);
        listener = nullptr;
        // A fresh listener each round, attached with 0, hands out only this round's three blocks
        // and not the earlier rounds', as the comparison with sent shows.
        openAndAttach();

        std::vector<Bytes> sent;
        for (int b = 0; b < 3; ++b)
        {
            std::vector<Timed> events;
            for (int k = 0; k < 4; ++k)
            {
                // The third event of each block is a 100-byte system-exclusive message; the others
                // are note-ons with distinct notes b * 4 + k.
                auto bytes = k == 2 ? sysex (100, static_cast<std::uint8_t> (b)) : Bytes { 0x90, static_cast<std::uint8_t> (b * 4 + k), 100 };
                events.push_back ({ k * 16, bytes });
                sent.push_back (bytes);
            }
            block (events);
        }

        const auto taken = takeAll (capacity);
        EXPECT_EQ (taken.last, KEYFERRY_OK);
        EXPECT_EQ (taken.lost, 0u);
        ASSERT_EQ (taken.bytes, sent);

        const auto firstBlock = blocks - 3;
        for (std::size_t i = 0; i < taken.events.size(); ++i)
        {
            const auto& event = taken.events[i];
            // Event i lies in this round's block i / 4 at offset (i % 4) * 16. For example, event
            // 6 is in the second block, on sample b * 64 + 32.
            const auto b = firstBlock + i / 4;
            const auto offset = (i % 4) * 16;
            ASSERT_EQ (event.flags, KEYFERRY_EVENT_HAS_CLOCK | KEYFERRY_EVENT_HAS_QUARTER_NOTES) << i;
            EXPECT_EQ (event.sample, b * 64 + offset) << i;
            EXPECT_EQ (event.clock.block, b) << i;
            EXPECT_EQ (event.clock.sample_count, b * 64) << i;
            EXPECT_EQ (event.clock.time_signature, 4u | 4u << 16);
            // Adding 24000, half of 48000, rounds to the nearest nanosecond: offset 16 adds 333333
            // to block_start_nanos and offset 32 adds 666667.
            EXPECT_EQ (event.nanos, event.clock.block_start_nanos + (offset * 1'000'000'000ull + 24000) / 48000) << i; // to the nearest
            // 120 bpm is two quarter notes a second, so offset 48 adds 48 / 48000 * 2 = 0.002 to
            // the block's quarter note b.
            EXPECT_DOUBLE_EQ (event.quarter_notes, static_cast<double> (b) + static_cast<double> (offset) / 48000.0 * 2.0) << i;
        }
    }
}

// Entries overwritten before a poll are told once, in the call that hands out the first events
// after them, and every later event carries the running total.
TEST_F (CApiListener, LostEntriesAreToldOnceAndCarriedOn)
{
    openAndAttach();
    // Sends one hundred more events than EventCapacity, in blocks of 100 controller messages whose
    // value is k & 0x7f, so the first 100 are overwritten before the first poll.
    const auto total = EventCapacity + 100;
    for (std::uint64_t n = 0; n < total; n += 100)
    {
        std::vector<Timed> events;
        for (std::uint64_t k = n; k < n + 100 && k < total; ++k)
            events.push_back ({ 0, Bytes { 0xb0, 1, static_cast<std::uint8_t> (k & 0x7f) } });
        block (events);
    }

    const auto taken = takeAll (7);
    EXPECT_EQ (taken.lost, 100u);
    ASSERT_EQ (taken.events.size(), EventCapacity);
    // The oldest surviving event is k = 100, and 100 & 0x7f is still 100.
    EXPECT_EQ (taken.bytes.front()[2], 100u);
    // Every event handed out carries the running total, here 100.
    for (const auto& event : taken.events)
        ASSERT_EQ (event.lost, 100u);
}

// The claim's last events come out first; only then is its end told, and again after.
TEST_F (CApiListener, AClaimsLastEventsComeBeforeItsEnd)
{
    openAndAttach();
    block ({ { 1, { 0x90, 60, 100 } }, { 2, { 0x80, 60, 0 } }, { 3, { 0x90, 62, 100 } } });
    // The claim ends after one block of three events.
    publisher.stop();
    file.release (own);

    // With two events a call, the three events take more than one poll before the change is
    // reported.
    const auto taken = takeAll (2);
    EXPECT_EQ (taken.events.size(), 3u);
    EXPECT_EQ (taken.last, KEYFERRY_TRANSMITTER_CHANGED);

    size_t count = 1;
    keyferry_event event;
    // Waiting reports the same end again and hands out nothing.
    EXPECT_EQ (keyferry_listener_wait (listener, 0, &event, 1, sizeof (event), &count, nullptr), KEYFERRY_TRANSMITTER_CHANGED);
    EXPECT_EQ (count, 0u);
}

// A caller built against an older, smaller event gets its fields, and nothing beyond its array.
TEST_F (CApiListener, AnOlderCallersSmallerEventIsFilledToItsSize)
{
    openAndAttach();
    block ({ { 5, { 0x90, 60, 100 } }, { 9, { 0x80, 60, 0 } } });

    struct Older
    {
        // Laid out as the leading fields of keyferry_event that the test expects an older caller
        // to know: sample, nanos, data and size.
        uint64_t sample, nanos;
        const uint8_t* data;
        size_t size;
    };
    Older older[3];
    // 0xab marks memory the poll must leave alone; element 2 lies beyond the two events asked for.
    std::memset (older, 0xab, sizeof (older));
    size_t count = 0;
    ASSERT_EQ (keyferry_listener_poll (listener, reinterpret_cast<keyferry_event*> (older), 2, sizeof (Older), &count, nullptr),
               KEYFERRY_OK);
    ASSERT_EQ (count, 2u);
    EXPECT_EQ (older[0].sample, 5u);
    EXPECT_EQ (older[1].sample, 9u);
    EXPECT_EQ (Bytes (older[1].data, older[1].data + older[1].size), (Bytes { 0x80, 60, 0 }));
    EXPECT_EQ (older[2].sample, 0xababababababababull) << "written past the caller's array";

    // An 8-byte element holds only the sample, with no room for the bytes' pointer and size, so
    // the call is refused.
    EXPECT_EQ (keyferry_listener_poll (listener, reinterpret_cast<keyferry_event*> (older), 1, 8, &count, nullptr),
               KEYFERRY_INVALID_ARGUMENT)
        << "too small to carry the bytes";
}

// A newer caller's larger structs: what this library does not know of reads as zero, never as
// what the caller's memory held before.
TEST_F (CApiListener, ANewerCallersLargerEventAndClockEndInZeros)
{
    openAndAttach();
    block ({ { 5, { 0x90, 60, 100 } }, { 9, { 0x80, 60, 0 } } });

    struct Newer
    {
        keyferry_event event;
        // Four words past keyferry_event stand for fields this library does not know.
        uint64_t later[4];
    };
    Newer newer[3];
    std::memset (newer, 0xab, sizeof (newer));
    size_t count = 0;
    ASSERT_EQ (keyferry_listener_poll (listener, reinterpret_cast<keyferry_event*> (newer), 2, sizeof (Newer), &count, nullptr),
               KEYFERRY_OK);
    ASSERT_EQ (count, 2u);
    EXPECT_EQ (newer[1].event.sample, 9u);
    for (const auto& each : { newer[0], newer[1] })
        for (const auto word : each.later)
            EXPECT_EQ (word, 0u);
    // The third element lies beyond count, so even its last word keeps 0xab.
    EXPECT_EQ (newer[2].later[3], 0xababababababababull) << "written past the caller's array";

    struct NewerClock
    {
        keyferry_transmitter_clock clock;
        uint64_t later[4];
    } clock;
    std::memset (&clock, 0xab, sizeof (clock));
    // sample_count is 0 because this test published one block, the claim's first.
    ASSERT_EQ (keyferry_listener_clock (listener, &clock.clock, sizeof (clock)), KEYFERRY_OK);
    EXPECT_EQ (clock.clock.sample_count, 0u);
    for (const auto word : clock.later)
        EXPECT_EQ (word, 0u);
}

// Several listeners, each a handle of its own on a thread of its own, wait while the transmitter
// publishes: each hears every event exactly once and in order, or is told it lost it.
TEST_F (CApiListener, ListenersOnSeveralThreadsHearEveryEventOnceInOrder)
{
    constexpr int listenerCount = 3;
    // 20000 events in blocks of 16, one every 4 samples, make 1250 blocks.
    constexpr std::uint32_t eventCount = 20000;

    std::vector<keyferry_listener*> listeners (listenerCount, nullptr);
    for (auto& each : listeners)
    {
        ASSERT_EQ (keyferry_listener_open (nullptr, &each), KEYFERRY_OK);
        ASSERT_EQ (keyferry_listener_attach (each, 1, 0), KEYFERRY_OK);
    }

    // Every thread is running before publishing starts, so each thread's first wait can overlap
    // the first blocks.
    std::atomic<bool> go { false };
    struct Outcome
    {
        std::uint64_t heard = 0, lost = 0;
        bool inOrder = true; // and whole: each event's bytes are those of its sample
        keyferry_result failure = KEYFERRY_OK;
    };
    std::vector<Outcome> outcomes (listenerCount);

    const auto listen = [&] (int which)
    {
        auto& outcome = outcomes[(std::size_t) which];
        keyferry_event events[5];
        std::int64_t previous = -1;
        while (! go.load())
            std::this_thread::yield();

        // Ends when every event is heard or counted lost. Any result but OK ends the loop at once,
        // and that result is checked after the join.
        while (outcome.heard + outcome.lost < eventCount)
        {
            size_t count = 0;
            uint64_t lost = 0;
            // Five events a call, so one 16-event block takes several waits.
            const auto result = keyferry_listener_wait (listeners[(std::size_t) which], 1000, events, 5, sizeof (keyferry_event), &count, &lost);
            if (result != KEYFERRY_OK)
            {
                outcome.failure = result;
                return;
            }
            outcome.lost += lost;
            for (size_t i = 0; i < count; ++i)
            {
                // Event k sits on sample k / 16 * 64 + k % 16 * 4 and carries k in its bytes.
                const auto sample = events[i].sample;
                // Inverts the layout. For example, k = 37 sits on sample 2 * 64 + 5 * 4 = 148, and
                // 148 / 64 * 16 + 148 % 64 / 4 gives 37 back.
                const auto k = sample / 64 * 16 + sample % 64 / 4;
                // Samples must rise strictly, and the two data bytes must hold the low seven bits
                // and the next seven bits of k.
                outcome.inOrder = outcome.inOrder && static_cast<std::int64_t> (sample) > previous && events[i].size == 3
                                  && events[i].data[1] == (k & 0x7f) && events[i].data[2] == ((k >> 7) & 0x7f);
                previous = static_cast<std::int64_t> (sample);
                ++outcome.heard;
            }
        }
    };

    std::vector<std::thread> threads;
    for (int which = 0; which < listenerCount; ++which)
        threads.emplace_back (listen, which);

    go.store (true);
    for (std::uint32_t n = 0; n < eventCount; n += 16)
    {
        std::vector<Timed> events;
        // Polyphonic aftertouch carrying k in its two data bytes, seven bits each, at offset (k %
        // 16) * 4.
        for (std::uint32_t k = n; k < n + 16; ++k)
            events.push_back ({ static_cast<int> (k % 16) * 4, Bytes { 0xa0, static_cast<std::uint8_t> (k & 0x7f), static_cast<std::uint8_t> ((k >> 7) & 0x7f) } });
        block (events);
    }

    for (auto& thread : threads)
        thread.join();
    for (auto* each : listeners)
        keyferry_listener_free (each);

    for (const auto& outcome : outcomes)
    {
        EXPECT_EQ (outcome.failure, KEYFERRY_OK);
        EXPECT_EQ (outcome.heard + outcome.lost, eventCount);
        // Losing some events is allowed, but every listener must hear at least one.
        EXPECT_GT (outcome.heard, 0u);
        EXPECT_TRUE (outcome.inOrder);
    }
}

// A message sent for a receiver sample goes behind a play-at marker naming that sample, and only
// to a receiver whose clock of this claim says it reads markers.
TEST (CApiSendAt, PutsAPlayAtMarkerForAReceiverThatReadsThem)
{
    const TemporaryHome home;
    ReceiverTable receiver;
    // The receiver takes slot 0, which the link below opens.
    ASSERT_EQ (receiver.RegisterReceiver ("Receiver"), 0);
    keyferry_table* table = nullptr;
    keyferry_link* link = nullptr;
    ASSERT_EQ (keyferry_open (nullptr, &table, nullptr, 0), KEYFERRY_OK);
    ASSERT_EQ (keyferry_link_open (table, 0, &link), KEYFERRY_OK);

    const std::uint8_t noteOn[] = { 0x90, 64, 90 };
    // No clock file exists yet, so there is no receiver sample to send against.
    EXPECT_EQ (keyferry_send_at (link, 1000, noteOn, sizeof (noteOn)), KEYFERRY_NO_CLOCK) << "no clock file";

    const auto tablePath = ReceiverTable::getTableFile().getFullPathName().toStdString();
    BlockClockFile clocks;
    ASSERT_TRUE (clocks.open (BlockClockFile::pathNextTo (tablePath), true));
    char claim[IdFieldSize];
    ASSERT_TRUE (receiver.CopyClaimId (0, claim));
    BlockClock published;
    // The clock names the receiver's own claim, so it counts as this claim's clock.
    claimIdWords (claim, published.claimId);
    published.sampleRate = 48000.0;
    published.blockLength = 64;
    publish (clocks.shared()->clocks[0], published);
    // A clock without clockReadsMarkers is treated as no clock.
    EXPECT_EQ (keyferry_send_at (link, 1000, noteOn, sizeof (noteOn)), KEYFERRY_NO_CLOCK) << "reads no markers";

    published.flags = clockReadsMarkers;
    publish (clocks.shared()->clocks[0], published);
    // A sample 2 to the 40th ahead is still accepted.
    ASSERT_EQ (keyferry_send_at (link, 1ull << 40, noteOn, sizeof (noteOn)), KEYFERRY_OK);
    // Two bytes of a three-byte note-on are not one whole message.
    EXPECT_EQ (keyferry_send_at (link, 5, noteOn, 2), KEYFERRY_NOT_ONE_MESSAGE);

    MappedTableFile mapped;
    ASSERT_EQ (mapped.open (tablePath), MappedTableFile::Status::mapped);
    const auto messages = ringMessages (mapped.table()->slots[0]);
    // Only the accepted send reached the ring: one message behind its marker.
    ASSERT_EQ (messages.size(), 1u);
    EXPECT_EQ (messages[0].playAt, std::optional<std::uint64_t> (1ull << 40));
    EXPECT_EQ (messages[0].bytes, (Bytes { 0x90, 64, 90 }));

    receiver.UnregisterReceiver (0);
    // Once the receiver unregisters, its slot is no longer held and sending is refused.
    EXPECT_EQ (keyferry_send_at (link, 1000, noteOn, sizeof (noteOn)), KEYFERRY_SLOT_NOT_HELD);
    keyferry_link_free (link);
    keyferry_close (table);
}
