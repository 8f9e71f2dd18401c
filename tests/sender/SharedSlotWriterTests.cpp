// Several peers writing into one receiver at once, all into slot 0: four threads with a table of
// their own (a mapping and an open file each, kept apart only by the lock on the file), two
// threads on links of one shared table (kept apart by its mutex), and a peer of its own make that
// takes the lock itself and is preempted between writing its bytes and publishing them. Each
// sends numbered messages as fast as it can, a third of them timed, while the audio thread runs
// processBlock block after block. Run under ThreadSanitizer in the thread-sanitizer build.

#include "../support/CollectingLogger.h"
#include "../support/TemporaryHome.h"

#include <processor/KeyferryReceiverProcessor.h>
#include <sender/SenderTable.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

using namespace keyferry;

namespace
{
constexpr int ownTableWriters = 4;
constexpr int sharedTableWriters = 2;
constexpr int numWriters = ownTableWriters + sharedTableWriters + 1; // the last: by hand
constexpr std::uint32_t messagesPerWriter = 20000;
constexpr int blockSize = 64;

// How far ahead of the last block drained a timed message is sent: far enough that many wait in
// the receiver's store, and fill it at times.
constexpr std::uint64_t timedLead = 16 * blockSize;

// Messages per send: 1, 4, 16 and 32 for the writers with a table of their own, 16 for those
// sharing one, 8 by hand. A batch is cut short where the ring has no room for all of it.
constexpr std::size_t batchSizes[numWriters] = { 1, 4, 16, 32, 16, 16, 8 };

bool isTimed (std::uint32_t sequence) { return sequence % 3 == 1; }

// System exclusive: F0, the writer, the sequence in three 7-bit bytes, 0 to 7 bytes made from
// both, F7. Lengths differ from message to message, and every byte says whose message it is.
std::vector<std::uint8_t> messageOf (int writer, std::uint32_t sequence)
{
    std::vector<std::uint8_t> bytes { 0xf0,
                                      static_cast<std::uint8_t> (writer),
                                      static_cast<std::uint8_t> (sequence & 0x7f),
                                      static_cast<std::uint8_t> ((sequence >> 7) & 0x7f),
                                      static_cast<std::uint8_t> ((sequence >> 14) & 0x7f) };
    for (std::uint32_t i = 0; i < (sequence + static_cast<std::uint32_t> (writer)) % 8; ++i)
        bytes.push_back (static_cast<std::uint8_t> ((sequence * 7 + i * 13 + static_cast<std::uint32_t> (writer) * 31) & 0x7f));
    bytes.push_back (0xf7);
    return bytes;
}

// What one writer did: where each of its timed messages was sent to play, how many messages
// were accepted, and any result other than ok and ringFull.
struct WriterRecord
{
    std::vector<std::uint64_t> playAt = std::vector<std::uint64_t> (messagesPerWriter, 0);
    std::uint32_t accepted = 0;
    std::map<SendResult, int> unexpected;
    int refusals = 0; // ringFull: no room, or the lock not had within its bound
};

using Send = std::function<SendResult (const OutgoingMessage*, std::size_t, std::size_t&)>;

// A peer written from the lock's description and the ring rules alone: it takes the slot's lock,
// writes, and is preempted before it publishes, as any writer can be.
SendResult sendByHand (MappedTableFile& file, const OutgoingMessage* messages, std::size_t count, std::size_t& accepted)
{
    accepted = 0;
    if (! file.lockSlot (0))
        return SendResult::ringFull;

    RingWriter writer (file.table()->slots[0]);
    const auto written = writer.write (messages, count);
    std::this_thread::yield();
    const auto published = written.accepted > 0 && writer.publish (written);
    file.unlockSlot (0);

    if (written.accepted == 0)
        return written.result;
    if (! published)
        return SendResult::receiverChanged;
    accepted = written.accepted;
    return written.result;
}

// One event as the receiver put it out: whose, which, and on which sample of the claim.
struct Arrival
{
    std::uint32_t sequence;
    std::uint64_t sample;
    std::uint64_t blockStart;
};
} // namespace

TEST (SharedSlotWriters, EveryAcceptedMessageArrivesOnceInOrderAndWhole)
{
    const TemporaryHome home;
    CollectingLogger log;
    KeyferryReceiverProcessor processor;
    processor.prepareToPlay (48000.0, blockSize);
    ASSERT_EQ (processor.getSlotIndex(), 0);

    const auto path = home.getTableFile().getFullPathName().toStdString();
    std::vector<SenderTable> tables (ownTableWriters + 1); // the last one is shared
    for (auto& table : tables)
        ASSERT_EQ (table.open (path), SendResult::ok);

    std::atomic<bool> go { false };
    std::atomic<int> writersDone { 0 };
    std::atomic<std::uint64_t> samplesDrained { 0 };
    std::vector<WriterRecord> records (numWriters);

    const auto sendAll = [&] (int writer, Send send)
    {
        const auto perSend = batchSizes[writer];
        auto& record = records[static_cast<std::size_t> (writer)];
        std::vector<std::vector<std::uint8_t>> bytes;
        for (std::uint32_t sequence = 0; sequence < messagesPerWriter; ++sequence)
            bytes.push_back (messageOf (writer, sequence));

        while (! go.load())
        {
        }

        std::vector<OutgoingMessage> batch;
        int streak = 0; // sends in a row that took nothing
        while (record.accepted < messagesPerWriter)
        {
            batch.clear();
            const auto now = samplesDrained.load();
            for (auto sequence = record.accepted; sequence < messagesPerWriter && batch.size() < perSend; ++sequence)
            {
                const auto& message = bytes[sequence];
                // Plain messages all at 0: the block keeps events of one position in ring order.
                OutgoingMessage outgoing { 0, message.data(), message.size() };
                if (isTimed (sequence))
                    outgoing.playAt = record.playAt[sequence] = now + timedLead;
                batch.push_back (outgoing);
            }

            std::size_t accepted = 0;
            const auto result = send (batch.data(), batch.size(), accepted);
            record.accepted += static_cast<std::uint32_t> (accepted);

            streak = accepted > 0 ? 0 : streak + 1;
            if (streak > 100000)
                break; // nothing went in for a hundred thousand blocks: it gives up

            if (result == SendResult::ringFull)
            {
                // Until the next block has made room: then every waiting writer goes at once.
                ++record.refusals;
                while (samplesDrained.load() == now)
                    std::this_thread::yield();
            }
            else if (result != SendResult::ok)
            {
                ++record.unexpected[result];
                if (record.unexpected[result] > 100)
                    break; // a writer that can no longer send gives up
            }
        }
        writersDone.fetch_add (1);
    };

    std::vector<Send> sends;
    for (int writer = 0; writer < ownTableWriters + sharedTableWriters; ++writer)
    {
        SendResult result {};
        auto link = tables[static_cast<std::size_t> (std::min (writer, ownTableWriters))].link (0, result);
        ASSERT_TRUE (link.has_value()) << describe (result);
        sends.push_back ([link = *link] (const OutgoingMessage* messages, std::size_t count, std::size_t& accepted) mutable
                         { return link.send (messages, count, accepted); });
    }
    MappedTableFile byHand;
    ASSERT_EQ (byHand.open (path), MappedTableFile::Status::mapped);
    sends.push_back ([&byHand] (const OutgoingMessage* messages, std::size_t count, std::size_t& accepted)
                     { return sendByHand (byHand, messages, count, accepted); });

    std::vector<std::thread> writers;
    for (int writer = 0; writer < numWriters; ++writer)
        writers.emplace_back (sendAll, writer, sends[static_cast<std::size_t> (writer)]);

    std::vector<std::vector<Arrival>> arrivals (numWriters);
    std::uint32_t foreign = 0; // events that are no writer's message, or one damaged
    int idleBlocksAfterWriters = 0;
    juce::AudioBuffer<float> audio (2, blockSize);
    juce::MidiBuffer midi;
    go.store (true);

    // Until the writers are done (each gives up after a hundred failures of one kind, or a long
    // run of sends that took nothing), then a run of empty blocks longer than any timed message
    // waits.
    while (idleBlocksAfterWriters < 1000)
    {
        const auto finished = writersDone.load() == numWriters;
        const auto blockStart = samplesDrained.load();
        midi.clear();
        processor.processBlock (audio, midi);
        samplesDrained.store (blockStart + blockSize);

        for (const auto event : midi)
        {
            const auto* d = event.data;
            const auto writer = event.numBytes >= 6 ? int (d[1]) : -1;
            const auto sequence = event.numBytes >= 6 ? std::uint32_t (d[2]) | std::uint32_t (d[3]) << 7 | std::uint32_t (d[4]) << 14 : 0u;

            if (writer < 0 || writer >= numWriters || sequence >= messagesPerWriter
                || std::vector<std::uint8_t> (d, d + event.numBytes) != messageOf (writer, sequence))
            {
                ++foreign;
                continue;
            }

            arrivals[static_cast<std::size_t> (writer)].push_back ({ sequence, blockStart + static_cast<std::uint64_t> (event.samplePosition), blockStart });
        }

        idleBlocksAfterWriters = (finished && midi.isEmpty()) ? idleBlocksAfterWriters + 1 : 0;

        // The writers' turn: on two cores, two of them write at once.
        std::this_thread::yield();
    }

    for (auto& thread : writers)
        thread.join();

    EXPECT_EQ (foreign, 0u) << "torn, mixed or unknown events";
    EXPECT_TRUE (log.lines.isEmpty()) << log.lines[0];

    int refusals = 0, onTime = 0, late = 0;
    for (int writer = 0; writer < numWriters; ++writer)
    {
        SCOPED_TRACE ("writer " + std::to_string (writer));
        const auto& record = records[static_cast<std::size_t> (writer)];
        refusals += record.refusals;
        EXPECT_TRUE (record.unexpected.empty()) << describe (record.unexpected.begin()->first) << " x" << record.unexpected.begin()->second;
        EXPECT_EQ (record.accepted, messagesPerWriter);

        // Exactly once each, none beyond what was accepted; plain ones in the order sent, and
        // timed ones too (each writer's play-at samples only rise), each on its sample or, where
        // that had passed when it was read, at the start of a later block, never early.
        std::vector<int> seen (messagesPerWriter, 0);
        std::int64_t lastPlain = -1, lastTimed = -1;
        int outOfOrder = 0, misplaced = 0, repeated = 0, unaccepted = 0;
        for (const auto& arrival : arrivals[static_cast<std::size_t> (writer)])
        {
            const auto sequence = arrival.sequence;
            repeated += seen[sequence]++ > 0 ? 1 : 0;
            unaccepted += sequence >= record.accepted ? 1 : 0;

            auto& last = isTimed (sequence) ? lastTimed : lastPlain;
            outOfOrder += std::int64_t (sequence) < last ? 1 : 0;
            last = sequence;

            if (isTimed (sequence))
            {
                const auto playAt = record.playAt[sequence];
                const auto onItsSample = arrival.sample == playAt;
                const auto lateAtBlockStart = arrival.sample == arrival.blockStart && playAt < arrival.blockStart;
                misplaced += (onItsSample || lateAtBlockStart) ? 0 : 1;
                onTime += onItsSample ? 1 : 0;
                late += onItsSample ? 0 : 1;
            }
        }

        EXPECT_EQ (arrivals[static_cast<std::size_t> (writer)].size(), std::size_t { record.accepted });
        EXPECT_EQ (repeated, 0);
        EXPECT_EQ (unaccepted, 0);
        EXPECT_EQ (outOfOrder, 0);
        EXPECT_EQ (misplaced, 0);
    }

    EXPECT_GT (refusals, 0) << "the writers should have met back-pressure";
    EXPECT_GT (onTime, 0) << "timed messages should have waited for their samples";
}
