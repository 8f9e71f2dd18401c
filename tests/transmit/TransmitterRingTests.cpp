// The transmitter's broadcast ring as a listener reads it: how far behind a listener may fall,
// events of every length, the per-block bound, long sessions, damaged entries, and a seeded
// random run against a model of what the ring must still hold.

#include "TransmitterFixture.h"

#include <protocol/transmit/TransmitterRecords.h>

#include <algorithm>
#include <random>

using namespace keyferry;

namespace
{
Bytes noteOn (std::uint32_t sequence) { return { 0x90, static_cast<std::uint8_t> (sequence & 0x7f), static_cast<std::uint8_t> ((sequence >> 7) & 0x7f) }; }

std::uint32_t noteSequence (const Bytes& bytes) { return std::uint32_t (bytes[1]) | std::uint32_t (bytes[2]) << 7; }
} // namespace

using TransmitterRing = TransmitterSlotTest;

// A listener 'behind' events behind hears the newest ones the ring holds, in order, and is told
// exactly how many it lost.
TEST_F (TransmitterRing, ListenerBehindHearsTheNewestAndCountsTheRestLost)
{
    struct Case
    {
        std::uint32_t behind;
        std::uint32_t heard;
    };
    for (const auto& c : { Case { 0, 0 }, Case { 1, 1 }, Case { EventCapacity - 1, EventCapacity - 1 },
                           Case { EventCapacity, EventCapacity }, Case { EventCapacity + 1, EventCapacity },
                           Case { 2 * EventCapacity + 3, EventCapacity } })
    {
        SCOPED_TRACE (c.behind);
        Heard heard;
        ASSERT_EQ (listener.poll (heard), ListenResult::ok);
        const auto first = blocks * 64;

        std::uint32_t sent = 0;
        while (sent < c.behind)
        {
            std::vector<Timed> events;
            for (std::uint32_t k = 0; k < 64 && sent < c.behind; ++k, ++sent)
                events.push_back ({ static_cast<int> (k), noteOn (sent) });
            block (events);
        }

        ASSERT_EQ (listener.poll (heard), ListenResult::ok);
        ASSERT_EQ (heard.events.size(), c.heard);
        EXPECT_EQ (heard.lost, c.behind - c.heard);
        for (std::uint32_t k = 0; k < c.heard; ++k)
        {
            const auto sequence = c.behind - c.heard + k;
            EXPECT_EQ (noteSequence (heard.events[k].bytes), sequence);
            EXPECT_EQ (heard.events[k].position, first + sequence / 64 * 64 + sequence % 64);
        }
    }
}

// Events of every length up to MaxEventSize come whole, in one entry or in consecutive ones; a
// longer one is counted dropped and the event after it still comes.
TEST_F (TransmitterRing, EventsOfEveryLengthComeWholeAndLongerOnesAreCountedDropped)
{
    struct Case
    {
        std::size_t size;
        bool published;
    };
    std::uint64_t dropped = 0;
    for (const auto& c : { Case { 6, true }, Case { 31, true }, Case { 32, true }, Case { 33, true }, Case { 64, true },
                           Case { 65, true }, Case { MaxEventSize - 1, true }, Case { MaxEventSize, true },
                           Case { MaxEventSize + 1, false }, Case { 70000, false } })
    {
        SCOPED_TRACE (c.size);
        const auto sysex = sequencedSysex (static_cast<std::uint32_t> (c.size), c.size);
        const auto published = block ({ { 5, sysex }, { 9, noteOn (7) } });
        EXPECT_EQ (published, (std::vector<bool> { c.published, true }));
        dropped += c.published ? 0 : 1;

        Heard heard;
        ASSERT_EQ (listener.poll (heard), ListenResult::ok);
        EXPECT_EQ (heard.lost, 0u);
        ASSERT_EQ (heard.events.size(), c.published ? 2u : 1u);
        if (c.published)
        {
            EXPECT_EQ (heard.events[0].bytes, sysex);
        }
        EXPECT_EQ (heard.events.back().bytes, noteOn (7));
        EXPECT_EQ (heard.events.back().offsetInBlock(), 9u);
        EXPECT_EQ (listener.transmitters()[0].droppedEvents, dropped);
    }
}

// A block publishes at most MaxEntriesPerBlock entries: what would go past is dropped, and a
// shorter event after a dropped long one still fits.
TEST_F (TransmitterRing, ABlockPublishesAtMostItsBoundOfEntries)
{
    std::vector<Timed> events;
    for (std::uint32_t k = 0; k < MaxEntriesPerBlock - 10; ++k)
        events.push_back ({ 0, noteOn (k) });
    events.push_back ({ 1, sequencedSysex (1, 11 * EventInlineBytes) }); // 11 entries: one too many
    for (std::uint32_t k = 0; k < 11; ++k)
        events.push_back ({ 2, noteOn (1000 + k) });                      // the 11th goes past

    const auto published = block (events);
    EXPECT_EQ (std::count (published.begin(), published.end(), false), 2);
    EXPECT_FALSE (published[MaxEntriesPerBlock - 10]);
    EXPECT_FALSE (published.back());

    Heard heard;
    ASSERT_EQ (listener.poll (heard), ListenResult::ok);
    EXPECT_EQ (heard.events.size(), MaxEntriesPerBlock);
    EXPECT_EQ (heard.lost, 0u);
    EXPECT_EQ (slot().counters.droppedEvents.load(), 2u);
    EXPECT_EQ (publisher.eventsDropped(), 2u);
}

// Positions are 64-bit sample counts: they stay exact across 2^31, 2^32 and far beyond, and an
// offset outside the block is clamped into it.
TEST_F (TransmitterRing, PositionsStayExactPastTwoToTheThirtyTwoAndOffsetsAreClampedToTheBlock)
{
    for (const auto start : { (1ull << 31) - 100, (1ull << 32) - 100, (1ull << 40) + 7 })
    {
        SCOPED_TRACE (start);
        publisher.advanceCount (start - publisher.samplesUnderClaim());
        block ({}, 64);
        block ({ { 0, noteOn (1) }, { 63, noteOn (2) }, { 64, noteOn (3) }, { -5, noteOn (4) } }, 64);
        block ({ { 36, noteOn (5) } }, 64);

        Heard heard;
        ASSERT_EQ (listener.poll (heard), ListenResult::ok);
        ASSERT_EQ (heard.events.size(), 5u);
        const std::uint64_t expected[] = { start + 64, start + 127, start + 127, start + 64, start + 164 };
        for (std::size_t k = 0; k < 5; ++k)
        {
            EXPECT_EQ (heard.events[k].position, expected[k]);
            ASSERT_TRUE (heard.events[k].hasClock);
            EXPECT_EQ (heard.events[k].clock.sampleCount + heard.events[k].offsetInBlock(), expected[k]);
        }
        std::uint64_t nanos = 0;
        ASSERT_TRUE (heard.events[4].monotonicNanos (nanos));
        EXPECT_EQ (nanos, heard.events[4].clock.blockStartNanos + 750'000u); // 36 samples at 48 kHz
    }
}

// An entry a writer left half-written (killed), one with impossible sizes, and an event whose
// middle entry is damaged: each is lost, never delivered torn, and the rest comes through.
TEST_F (TransmitterRing, DamagedEntriesAreLostNeverDelivered)
{
    block ({ { 0, noteOn (1) }, { 1, noteOn (2) }, { 2, sequencedSysex (3, 80) }, { 3, noteOn (4) }, { 4, noteOn (5) } });
    auto& events = slot().events;
    events[1].stamp.store (BusyStamp);    // noteOn (2): its writer died while writing it
    events[3].size.store (0);             // the sysex's middle entry: damaged
    events[5].eventSize.store (MaxEventSize + 1); // noteOn (4): impossible

    Heard heard;
    ASSERT_EQ (listener.poll (heard), ListenResult::ok);
    ASSERT_EQ (heard.events.size(), 2u);
    EXPECT_EQ (heard.events[0].bytes, noteOn (1));
    EXPECT_EQ (heard.events[1].bytes, noteOn (5));
    EXPECT_EQ (heard.lost, 5u); // one, the sysex's three entries, one
}

// An entry whose position lies outside the block it names is damaged: its time would be garbage.
TEST_F (TransmitterRing, EventsPlacedOutsideTheirBlockAreLostNeverTimed)
{
    block ({});
    block ({ { 0, noteOn (1) }, { 1, noteOn (2) }, { 2, noteOn (3) }, { 3, noteOn (4) }, { 63, noteOn (5) } });
    auto& events = slot().events;
    events[0].position.store (63);        // one sample before its block
    events[1].position.store (128);       // one sample past it
    events[2].position.store (5'000'000); // far past it

    Heard heard;
    ASSERT_EQ (listener.poll (heard), ListenResult::ok);
    ASSERT_EQ (heard.events.size(), 2u);
    EXPECT_EQ (heard.events[0].bytes, noteOn (4));
    EXPECT_EQ (heard.events[0].offsetInBlock(), 3u);
    EXPECT_EQ (heard.events[1].offsetInBlock(), 63u);
    EXPECT_EQ (heard.lost, 3u);
}

// A holder killed between the two sequence stores of a block clock leaves that record's sequence
// odd; the blocks published in the record after it must read again, their clocks included.
TEST_F (TransmitterRing, ABlockRecordLeftOddByAKilledWriterReadsAgainOnceRewritten)
{
    slot().blocks[0].stamp.store (BusyStamp);
    slot().blocks[0].clock.sequence.store (1);

    std::uint64_t withoutClock = 0;
    for (std::uint32_t b = 0; b <= BlockCapacity; ++b)
    {
        block ({ { 0, noteOn (b) } });
        Heard heard;
        ASSERT_EQ (listener.poll (heard), ListenResult::ok);
        for (const auto& event : heard.events)
            withoutClock += event.hasClock ? 0 : 1;
    }
    EXPECT_EQ (withoutClock, 0u);

    BlockClock clock;
    double barStart = 0.0;
    EXPECT_TRUE (listener.latestClock (clock, barStart));
}

// Seeded random blocks and polls against a model of the ring: each poll hears exactly the
// events whose entries the ring still holds, whole and in order, counts every other entry lost,
// and has the clock of every block the block ring still holds.
TEST_F (TransmitterRing, RandomBlocksAndPollsMatchTheModel)
{
    struct Published
    {
        std::uint64_t firstEntry;
        std::uint32_t entries;
        std::uint64_t position;
        std::uint64_t block;
        Bytes bytes;
    };
    std::vector<Published> model;
    std::uint64_t entriesWritten = 0;
    std::uint64_t listenerNext = 0;
    std::uint32_t sequence = 0;

    for (const auto seed : { 1u, 2u, 3u, 4u })
    {
        SCOPED_TRACE (seed);
        std::mt19937 random (seed);
        for (int step = 0; step < 3000; ++step)
        {
            if (random() % 4 != 0)
            {
                std::vector<Timed> events;
                const auto count = random() % 3 == 0 ? random() % 120 : random() % 6;
                const auto length = static_cast<std::uint32_t> (1 + random() % 512);
                for (std::uint32_t k = 0; k < count; ++k)
                {
                    const auto size = random() % 8 == 0 ? 6 + random() % 300 : 6;
                    events.push_back ({ static_cast<int> (random() % length), sequencedSysex (sequence++, size) });
                }
                std::stable_sort (events.begin(), events.end(), [] (auto& a, auto& b) { return a.offset < b.offset; });

                const auto blockIndex = slot().counters.blocksWritten.load();
                const auto start = publisher.samplesUnderClaim();
                std::uint32_t used = 0;
                const auto published = block (events, length);
                for (std::size_t k = 0; k < events.size(); ++k)
                {
                    const auto entries = static_cast<std::uint32_t> ((events[k].bytes.size() + EventInlineBytes - 1) / EventInlineBytes);
                    ASSERT_EQ (published[k], used + entries <= MaxEntriesPerBlock);
                    if (! published[k])
                        continue;
                    model.push_back ({ entriesWritten, entries, start + static_cast<std::uint64_t> (events[k].offset), blockIndex, events[k].bytes });
                    entriesWritten += entries;
                    used += entries;
                }
                continue;
            }

            Heard heard;
            ASSERT_EQ (listener.poll (heard), ListenResult::ok);

            const auto oldest = entriesWritten > EventCapacity ? entriesWritten - EventCapacity : 0;
            const auto blocksNow = slot().counters.blocksWritten.load();
            std::vector<const Published*> expected;
            std::uint64_t heardEntries = 0;
            for (const auto& event : model)
                if (event.firstEntry >= std::max (listenerNext, oldest))
                    expected.push_back (&event), heardEntries += event.entries;

            ASSERT_EQ (heard.events.size(), expected.size());
            EXPECT_EQ (heard.lost, entriesWritten - listenerNext - heardEntries);
            for (std::size_t k = 0; k < expected.size(); ++k)
            {
                const auto& got = heard.events[k];
                ASSERT_EQ (got.bytes, expected[k]->bytes);
                ASSERT_EQ (got.position, expected[k]->position);
                ASSERT_EQ (got.index, expected[k]->firstEntry);
                ASSERT_EQ (got.hasClock, expected[k]->block + BlockCapacity >= blocksNow);
                if (got.hasClock)
                {
                    ASSERT_EQ (got.clock.sampleCount + got.offsetInBlock(), got.position);
                }
            }
            listenerNext = entriesWritten;
            model.erase (std::remove_if (model.begin(), model.end(), [&] (auto& e) { return e.firstEntry < listenerNext; }), model.end());
        }
    }
}
