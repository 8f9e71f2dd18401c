// One writer publishing at full speed while several listeners read at once, one of them slow:
// every listener hears each event at most once, in order, whole and at its position, and what it
// does not hear it is told it lost, entry for entry. Run under ThreadSanitizer in the
// thread-sanitizer build.

#include "TransmitterFixture.h"

#include <atomic>
#include <random>
#include <thread>

using namespace keyferry;

namespace
{
// The writer's schedule and the counts to check against, built once before the threads start and
// afterwards only read by them.
struct Plan
{
    std::vector<std::vector<std::size_t>> blockSizes; // the sizes of each block's events
    std::vector<std::uint64_t> positions;             // each event's position, by sequence
    // The ring entries all events take: each event takes its size divided by EventInlineBytes,
    // rounded up, which is the same count each listener adds for an event it hears.
    std::uint64_t entries = 0;
};

constexpr std::uint32_t blockLength = 64;

// The fixed seed 7 gives the same plan on every run. Each block gets 0 to 8 events, about one in
// six of them 33 to 132 bytes and the rest 6 to 32, so some events span several entries. Event k
// sits k × 7 samples after its block's start, the offset the writer passes: the third event (k =
// 2) of block 5 is at 5 × 64 + 14 = 334.
Plan makePlan (std::uint32_t numBlocks)
{
    Plan plan;
    std::mt19937 random (7);
    std::uint64_t start = 0;
    for (std::uint32_t b = 0; b < numBlocks; ++b)
    {
        auto& sizes = plan.blockSizes.emplace_back();
        const auto count = random() % 9;
        for (std::uint32_t k = 0; k < count; ++k)
        {
            sizes.push_back (random() % 6 == 0 ? 33 + random() % 100 : 6 + random() % 27);
            plan.positions.push_back (start + k * 7);
            plan.entries += (sizes.back() + EventInlineBytes - 1) / EventInlineBytes;
        }
        start += blockLength;
    }
    return plan;
}

// Each listener thread writes only its own element, and the main thread reads them after join. An
// empty fault means the listener found nothing wrong.
struct Outcome
{
    std::uint64_t heardEntries = 0;
    std::uint64_t lost = 0;
    std::uint64_t heardEvents = 0;
    std::string fault;
};
} // namespace

using TransmitterConcurrency = TransmitterSlotTest;

TEST_F (TransmitterConcurrency, SeveralListenersAndASlowOneHearEachEventOnceInOrderAndWhole)
{
    constexpr std::uint32_t numBlocks = 20000;
    constexpr int numListeners = 4; // the last one is slow
    const auto plan = makePlan (numBlocks);

    std::atomic<bool> go { false };
    std::atomic<bool> writerDone { false };
    std::atomic<std::uint32_t> blocksDone { 0 };
    std::vector<Outcome> outcomes (numListeners);
    std::vector<std::thread> threads;

    for (int l = 0; l < numListeners; ++l)
    {
        threads.emplace_back ([&, l]
        {
            TransmitterListener reader;
            auto& outcome = outcomes[(std::size_t) l];
            if (reader.open (path) != ListenResult::ok || reader.attach (0, TransmitterListener::StartAt::claimStart) != ListenResult::ok)
            {
                outcome.fault = "cannot attach";
                return;
            }

            const auto slow = l == numListeners - 1;
            // Starting at −1 lets sequence 0 through the strictly increasing check.
            std::int64_t lastSequence = -1;
            Heard heard;
            while (! go.load())
            {
            }

            for (;;)
            {
                // Read before the poll: if the writer had already finished, this poll sees every
                // block, so returning after it leaves nothing unheard.
                const auto finished = writerDone.load();
                if (reader.poll (heard) != ListenResult::ok)
                {
                    outcome.fault = "poll failed";
                    return;
                }
                outcome.lost += heard.lost;
                for (const auto& event : heard.events)
                {
                    const auto sequence = sequenceOf (event.bytes);
                    // A repeat, a step back or a number beyond the plan ends this listener with a
                    // fault.
                    if (static_cast<std::int64_t> (sequence) <= lastSequence || sequence >= plan.positions.size())
                    {
                        outcome.fault = "out of order or unknown: " + std::to_string (sequence);
                        return;
                    }
                    // The full byte pattern catches a torn or mixed copy that still carries the
                    // right sequence.
                    if (event.bytes != sequencedSysex (sequence, event.bytes.size()) || event.position != plan.positions[sequence])
                    {
                        outcome.fault = "torn or misplaced: " + std::to_string (sequence);
                        return;
                    }
                    lastSequence = sequence;
                    outcome.heardEntries += (event.bytes.size() + EventInlineBytes - 1) / EventInlineBytes;
                    ++outcome.heardEvents;
                }
                if (finished)
                    return;

                // The slow one lets the writer run far ahead before it reads again.
                if (slow)
                {
                    // Waits for 300 more blocks, or for the writer's end, so this listener falls
                    // behind far enough to be told of losses.
                    const auto until = blocksDone.load() + 300;
                    while (blocksDone.load() < until && ! writerDone.load())
                        std::this_thread::yield();
                }
            }
        });
    }

    go.store (true);
    std::uint32_t sequence = 0;
    for (std::uint32_t b = 0; b < numBlocks; ++b)
    {
        std::vector<Timed> events;
        for (std::size_t k = 0; k < plan.blockSizes[b].size(); ++k)
            events.push_back ({ static_cast<int> (k * 7), sequencedSysex (sequence++, plan.blockSizes[b][k]) });
        block (events, blockLength);
        // Stored after each block so the slow listener can tell how far the writer has gone.
        blocksDone.store (b + 1);
    }
    writerDone.store (true);

    for (auto& thread : threads)
        thread.join();

    for (int l = 0; l < numListeners; ++l)
    {
        SCOPED_TRACE (l);
        const auto& outcome = outcomes[(std::size_t) l];
        EXPECT_EQ (outcome.fault, "");
        // Each entry is either heard or reported lost, and since a repeat fails the order check,
        // none is counted twice.
        EXPECT_EQ (outcome.heardEntries + outcome.lost, plan.entries);
    }
    // The slow listener must both have lost entries and heard events, so the overrun path really
    // ran.
    EXPECT_GT (outcomes.back().lost, 0u);
    EXPECT_GT (outcomes.back().heardEvents, 0u);
}
