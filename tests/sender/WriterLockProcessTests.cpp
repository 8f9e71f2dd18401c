// The slot's writer lock against a writer in another process that took it and never lets go: it
// wrote a timed note and a system-exclusive message into the ring and then stopped, or died,
// before publishing them. A dead holder's lock goes with it, so the next send gets it (a send
// waits for it about a second at most, and says ringFull when it could not take it); a stopped
// holder keeps it, and a send says ringFull instead of hanging. What the holder wrote but never
// published is never played.

#include "../support/ContenderProcess.h"
#include "../support/TemporaryHome.h"

#include <sender/SenderTable.h>
#include <table/ReceiverTable.h>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <vector>

using namespace keyferry;

namespace
{
using Bytes = std::vector<std::uint8_t>;

struct HolderCase
{
    const char* name;
    int signal;                   // what happens to the holder while it has the lock
    SendResult whileHolderLives;  // a send meanwhile (a killed holder is reaped first)
};

void PrintTo (const HolderCase& testCase, std::ostream* stream) { *stream << testCase.name; }

class WriterLockHolder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ (receiver.RegisterReceiver ("Receiver"), 0);
        ASSERT_EQ (peers.open (path), SendResult::ok);
        SendResult result {};
        link = peers.link (0, result);
        ASSERT_TRUE (link.has_value()) << describe (result);
    }

    void TearDown() override
    {
        killHolder();
        if (holder.toChild >= 0)
            ::close (holder.toChild);
        if (holder.fromChild != nullptr)
            std::fclose (holder.fromChild);
    }

    // Starts the holder and waits until it has the lock (and, with 'write', has written).
    void startHolder (bool write)
    {
        std::vector<const char*> arguments { KEYFERRY_LOCK_HOLDER, path.c_str(), "0" };
        if (write)
            arguments.push_back ("write");
        holder = spawnContender (arguments);
        ASSERT_GT (holder.pid, 0);
        char line[16] = {};
        ASSERT_NE (std::fgets (line, sizeof (line), holder.fromChild), nullptr) << "the holder did not take the lock";
        ASSERT_STREQ (line, "locked\n");
    }

    // Kills the holder, stopped or not, and reaps it: once waitpid returns, its files are closed.
    // True when it died of the kill.
    bool killHolder()
    {
        if (holder.pid <= 0)
            return false;
        ::kill (holder.pid, SIGKILL);
        int status = 0;
        const auto reaped = ::waitpid (holder.pid, &status, 0) == holder.pid;
        holder.pid = -1;
        return reaped && WIFSIGNALED (status) && WTERMSIG (status) == SIGKILL;
    }

    SendResult send (const Bytes& bytes) { return link->send ({ 0, bytes.data(), bytes.size() }); }

    // One block of the receiver's own drain, markers and all.
    std::vector<Bytes> drain()
    {
        juce::MidiBuffer buffer;
        DrainOutcome outcome;
        receiver.ReadMidiInTime (0, buffer, waiting, { samples, 64, 48000 * 60 }, outcome);
        samples += 64;

        std::vector<Bytes> events;
        for (const auto event : buffer)
            events.emplace_back (event.data, event.data + event.numBytes);
        return events;
    }

    const TemporaryHome home;
    const std::string path = home.getTableFile().getFullPathName().toStdString();
    ReceiverTable receiver;
    WaitingMessages waiting;
    std::uint64_t samples = 0;
    SenderTable peers;
    std::optional<ReceiverLink> link;
    Contender holder;
};

class KilledOrStoppedHolder : public WriterLockHolder, public ::testing::WithParamInterface<HolderCase>
{
};

const Bytes earlier { 0x90, 60, 100 };
const Bytes after { 0x80, 61, 0 };
const Bytes longer { 0xf0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 0xf7 };
} // namespace

TEST_P (KilledOrStoppedHolder, TheNextSendWaitsBoundedlyAndTheHoldersBytesNeverPlay)
{
    const auto& param = GetParam();
    auto& slot = peers.image()->slots[0];

    // A ring that is not fresh: one message sent and read before.
    ASSERT_EQ (send (earlier), SendResult::ok);
    ASSERT_EQ (drain(), std::vector<Bytes> { earlier });
    const auto writePos = slot.writePos.load();
    const auto before = Bytes (slot.ring + writePos, slot.ring + writePos + 64);

    startHolder (true);
    ASSERT_NE (Bytes (slot.ring + writePos, slot.ring + writePos + 64), before) << "the holder wrote nothing";
    ASSERT_EQ (slot.writePos.load(), writePos) << "the holder published";

    if (param.signal == SIGKILL)
    {
        ASSERT_TRUE (killHolder());
    }
    else
    {
        ::kill (holder.pid, param.signal);
    }

    EXPECT_EQ (send (after), param.whileHolderLives);
    EXPECT_EQ (drain(), param.whileHolderLives == SendResult::ok ? std::vector<Bytes> { after } : std::vector<Bytes> {});

    killHolder();
    ASSERT_EQ (send (longer), SendResult::ok);
    EXPECT_EQ (drain(), std::vector<Bytes> { longer });
    EXPECT_TRUE (drain().empty());
    EXPECT_EQ (waiting.size(), 0) << "the holder's timed note waits to play";
    EXPECT_EQ (slot.readPos.load(), slot.writePos.load());
}

INSTANTIATE_TEST_SUITE_P (
    Holders,
    KilledOrStoppedHolder,
    ::testing::Values (HolderCase { "KilledWhileWriting", SIGKILL, SendResult::ok },
                       HolderCase { "StoppedWhileWriting", SIGSTOP, SendResult::ringFull }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

// A reset cannot be kept out by a stopped writer: where the marker cannot go in, the request does.
TEST_F (WriterLockHolder, AStoppedHolderCannotKeepAResetOut)
{
    startHolder (false);
    ::kill (holder.pid, SIGSTOP);

    EXPECT_EQ (link->sendReset(), SendResult::ok);
    EXPECT_EQ (peers.image()->slots[0].resetRequested.load(), 1);
    EXPECT_EQ (peers.slot (0).unreadBytes, 0u);
}
