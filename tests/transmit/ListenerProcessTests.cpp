// A listening process killed in the middle of its reads disturbs nothing: the transmitter goes
// on publishing, another listener hears every event, and nothing in the file changed that only
// the transmitter's claim and holder own.

#include "TransmitterFixture.h"

#include <csignal>
#include <poll.h>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

using namespace keyferry;

namespace
{
// Everything in the file but what the holder's audio thread writes: the header, each slot's
// claim and holder record.
std::vector<std::uint8_t> claimsAndHolders (const SharedTransmitterTable& table)
{
    std::vector<std::uint8_t> bytes (64);
    std::memcpy (bytes.data(), &table, 64);
    for (const auto& slot : table.slots)
    {
        const auto* start = reinterpret_cast<const std::uint8_t*> (&slot);
        bytes.insert (bytes.end(), start, start + offsetof (TransmitterSlot, counters));
    }
    return bytes;
}
} // namespace

using ListenerProcess = TransmitterSlotTest;

TEST_F (ListenerProcess, AListenerKilledMidReadDisturbsNothing)
{
    int fds[2];
    ASSERT_EQ (::pipe (fds), 0);
    const auto before = claimsAndHolders (*file.shared());

    const auto child = ::fork();
    if (child == 0)
    {
        ::close (fds[0]);
        TransmitterListener reader;
        if (reader.open (path) != ListenResult::ok || reader.attach (0, TransmitterListener::StartAt::claimStart) != ListenResult::ok)
            ::_exit (1);
        Heard heard;
        std::uint64_t events = 0;
        bool told = false;
        for (;;)
        {
            reader.poll (heard);
            events += heard.events.size();
            if (events >= 100 && ! told)
            {
                const char ready = 1;
                told = ::write (fds[1], &ready, 1) == 1;
            }
        }
    }
    ::close (fds[1]);
    ASSERT_GT (child, 0);

    // The transmitter publishes until the child has heard enough, and on while it is killed.
    std::uint32_t sequence = 0;
    const auto publish = [&] (int numBlocks)
    {
        for (int b = 0; b < numBlocks; ++b)
            block ({ { 1, sequencedSysex (sequence++, 6) }, { 2, sequencedSysex (sequence++, 40) } });
    };

    char ready = 0;
    while (true)
    {
        publish (10);
        pollfd readable { fds[0], POLLIN, 0 };
        if (::poll (&readable, 1, 0) == 1)
            break;
    }
    ASSERT_EQ (::read (fds[0], &ready, 1), 1);
    ::close (fds[0]);

    ::kill (child, SIGKILL);
    publish (50);
    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    EXPECT_TRUE (WIFSIGNALED (status));

    // The listener attached from the start hears everything after the oldest the ring holds.
    const auto heardFrom = sequence;
    publish (100);
    Heard heard;
    ASSERT_EQ (listener.poll (heard), ListenResult::ok);
    const auto expected = sequence - heardFrom;
    ASSERT_GE (heard.events.size(), expected);
    const auto firstNew = heard.events.size() - expected;
    for (std::size_t k = 0; k < expected; ++k)
    {
        const auto& bytes = heard.events[firstNew + k].bytes;
        EXPECT_EQ (sequenceOf (bytes), heardFrom + k);
        EXPECT_EQ (bytes, sequencedSysex (heardFrom + static_cast<std::uint32_t> (k), bytes.size()));
    }
    EXPECT_EQ (claimsAndHolders (*file.shared()), before);
}
