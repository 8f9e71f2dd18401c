// Claiming transmitter slots: the lowest free one, releases, a new claim going on from the last
// one's counts without a listener of the old claim hearing the new one's events, holders that
// died freed and live ones never, and the companion-file rules for a file that is not ours.

#include "TransmitterFixture.h"

#include <protocol/companion/CompanionHeader.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace keyferry;

namespace
{
class TransmitterClaims : public ::testing::Test
{
protected:
    TemporaryFolder folder;
    std::string path = folder.path ("transmitters.dat");
};

void publishNote (EventPublisher& publisher, std::uint8_t key)
{
    BlockClock clock;
    clock.blockLength = 32;
    clock.sampleRate = 48000.0;
    publisher.beginBlock (clock, 0.0);
    const std::uint8_t note[] = { 0x90, key, 100 };
    publisher.add (0, note, sizeof (note));
    publisher.endBlock();
}

// A child process that claims a slot of 'path', says which on 'pipe', and waits to be killed.
pid_t startHolder (const std::string& path, int number, int& slot)
{
    int fds[2];
    if (::pipe (fds) != 0)
        return -1;

    const auto child = ::fork();
    if (child == 0)
    {
        ::close (fds[0]);
        TransmitterFile file;
        TransmitterFile::OwnClaim own;
        char id[IdFieldSize];
        makeClaimId (id, number);
        const int index = file.open (path, false) ? file.claim (id, "Transmitter", own) : -1;
        if (::write (fds[1], &index, sizeof (index)) != sizeof (index))
            ::_exit (1);
        for (;;)
            ::pause();
    }

    ::close (fds[1]);
    slot = -1;
    if (::read (fds[0], &slot, sizeof (slot)) != sizeof (slot))
        slot = -1;
    ::close (fds[0]);
    return child;
}

void killAndReap (pid_t child)
{
    ::kill (child, SIGKILL);
    int status = 0;
    ::waitpid (child, &status, 0);
}
} // namespace

TEST_F (TransmitterClaims, ClaimsTheLowestFreeSlotAndReleasesIt)
{
    TransmitterFile first, second;
    ASSERT_TRUE (first.open (path, true));
    ASSERT_TRUE (second.open (path, true));
    TransmitterFile::OwnClaim a, b, c;
    char idA[IdFieldSize], idB[IdFieldSize], idC[IdFieldSize];
    makeClaimId (idA, 1);
    makeClaimId (idB, 2);
    makeClaimId (idC, 3);

    EXPECT_EQ (first.claim (idA, "Transmitter", a), 0);
    EXPECT_EQ (second.claim (idB, "Transmitter", b), 1);

    TransmitterListener listener;
    ASSERT_EQ (listener.open (path), ListenResult::ok);
    auto listed = listener.transmitters();
    EXPECT_TRUE (listed[0].held && listed[1].held && ! listed[2].held);
    EXPECT_EQ (listed[1].id, idB);
    EXPECT_EQ (listed[1].name, "Transmitter");
    EXPECT_EQ (first.shared()->activeCount.load(), 2u);

    first.release (a);
    EXPECT_FALSE (listener.transmitters()[0].held);
    EXPECT_EQ (listener.attach (0), ListenResult::slotNotHeld);
    EXPECT_EQ (listener.attach (9), ListenResult::slotOutOfRange);
    EXPECT_EQ (first.claim (idC, "Transmitter", c), 0);
    EXPECT_EQ (first.shared()->activeCount.load(), 2u);
    EXPECT_EQ (first.shared()->changeCounter.load(), 4u);
}

// A listener of a claim that ends hears that claim's last events and then that it changed, and
// never an event of the claim that took the slot after it, though the counts run on.
TEST_F (TransmitterClaims, AListenerNeverHearsTheNextClaimsEventsAsItsOwn)
{
    TransmitterFile file;
    ASSERT_TRUE (file.open (path, true));
    TransmitterFile::OwnClaim first, second;
    char idA[IdFieldSize], idB[IdFieldSize];
    makeClaimId (idA, 1);
    makeClaimId (idB, 2);
    ASSERT_EQ (file.claim (idA, "Transmitter", first), 0);

    EventPublisher publisher;
    publisher.start (file.shared()->slots[0], idA);
    TransmitterListener listener;
    ASSERT_EQ (listener.open (path), ListenResult::ok);
    ASSERT_EQ (listener.attach (0), ListenResult::ok);
    for (std::uint8_t key = 1; key <= 3; ++key)
        publishNote (publisher, key);

    publisher.stop();
    file.release (first);
    ASSERT_EQ (file.claim (idB, "Transmitter", second), 0);
    EXPECT_EQ (file.shared()->slots[0].claim.firstEvent.load(), 3u);
    publisher.start (file.shared()->slots[0], idB);
    publishNote (publisher, 4);
    publishNote (publisher, 5);

    Heard heard;
    ASSERT_EQ (listener.poll (heard), ListenResult::ok);
    ASSERT_EQ (heard.events.size(), 3u);
    EXPECT_EQ (heard.events[2].bytes, (Bytes { 0x90, 3, 100 }));
    EXPECT_EQ (listener.poll (heard), ListenResult::transmitterChanged);

    // Attached again, from the new claim's start: its own events, its own sample count.
    ASSERT_EQ (listener.attach (0, TransmitterListener::StartAt::claimStart), ListenResult::ok);
    ASSERT_EQ (listener.poll (heard), ListenResult::ok);
    ASSERT_EQ (heard.events.size(), 2u);
    EXPECT_EQ (heard.events[0].bytes, (Bytes { 0x90, 4, 100 }));
    EXPECT_EQ (heard.events[0].position, 0u);
    EXPECT_EQ (heard.events[1].position, 32u);
    EXPECT_TRUE (heard.events[1].hasClock);
}

// Between two polls of a listener of claim A, A ends and claim B plays and ends too; then the
// slot lies free or a third claim holds it. The slot's claim then says nothing about where A's
// events stop, so only the block each event came in tells whose it is.
struct LaterClaimsCase
{
    const char* name;
    bool thirdClaim;
};

class LaterClaims : public TransmitterClaims, public ::testing::WithParamInterface<LaterClaimsCase>
{
};

TEST_P (LaterClaims, AreNeverHandedOutAsTheAttachedClaims)
{
    TransmitterFile file;
    ASSERT_TRUE (file.open (path, true));
    TransmitterFile::OwnClaim a, b, c;
    char idA[IdFieldSize], idB[IdFieldSize], idC[IdFieldSize];
    makeClaimId (idA, 1);
    makeClaimId (idB, 2);
    makeClaimId (idC, 3);
    ASSERT_EQ (file.claim (idA, "Transmitter", a), 0);

    EventPublisher publisher;
    publisher.start (file.shared()->slots[0], idA);
    TransmitterListener listener;
    ASSERT_EQ (listener.open (path), ListenResult::ok);
    ASSERT_EQ (listener.attach (0), ListenResult::ok);
    publishNote (publisher, 1);
    publisher.stop();
    file.release (a);

    ASSERT_EQ (file.claim (idB, "Transmitter", b), 0);
    publisher.start (file.shared()->slots[0], idB);
    publishNote (publisher, 2);
    publishNote (publisher, 3);
    publisher.stop();
    file.release (b);
    if (GetParam().thirdClaim)
    {
        ASSERT_EQ (file.claim (idC, "Transmitter", c), 0);
    }

    Heard heard;
    ASSERT_EQ (listener.poll (heard), ListenResult::ok);
    ASSERT_EQ (heard.events.size(), 1u);
    EXPECT_EQ (heard.events[0].bytes, (Bytes { 0x90, 1, 100 }));
    EXPECT_EQ (heard.lost, 0u);
    EXPECT_EQ (listener.poll (heard), ListenResult::transmitterChanged);
}

INSTANTIATE_TEST_SUITE_P (TransmitterClaims, LaterClaims,
                          ::testing::Values (LaterClaimsCase { "ThenTheSlotIsFree", false },
                                             LaterClaimsCase { "ThenTheSlotIsClaimedAgain", true }),
                          [] (const auto& param) { return std::string (param.param.name); });

// A listener so far behind that the block ring no longer holds the blocks of the ended claim's
// last events cannot tell them from a later claim's: it counts them lost, never hands them out.
TEST_F (TransmitterClaims, AnEndedClaimsEventsWhoseBlocksAreGoneAreCountedLost)
{
    TransmitterFile file;
    ASSERT_TRUE (file.open (path, true));
    TransmitterFile::OwnClaim a, b;
    char idA[IdFieldSize], idB[IdFieldSize];
    makeClaimId (idA, 1);
    makeClaimId (idB, 2);
    ASSERT_EQ (file.claim (idA, "Transmitter", a), 0);

    EventPublisher publisher;
    publisher.start (file.shared()->slots[0], idA);
    TransmitterListener listener;
    ASSERT_EQ (listener.open (path), ListenResult::ok);
    ASSERT_EQ (listener.attach (0), ListenResult::ok);
    publishNote (publisher, 1);
    publisher.stop();
    file.release (a);

    ASSERT_EQ (file.claim (idB, "Transmitter", b), 0);
    publisher.start (file.shared()->slots[0], idB);
    for (std::uint32_t block = 0; block < BlockCapacity; ++block)
        publishNote (publisher, 2);
    publisher.stop();
    file.release (b);

    Heard heard;
    const auto result = listener.poll (heard);
    EXPECT_TRUE (heard.events.empty());
    EXPECT_EQ (heard.lost, 1u);
    EXPECT_EQ (result, ListenResult::ok);
}

// A holder killed without releasing leaves a slot that the next claim frees and takes; a live
// holder's slot is never taken.
TEST_F (TransmitterClaims, AKilledHoldersSlotIsFreedAndALiveOnesIsNot)
{
    TransmitterFile file;
    ASSERT_TRUE (file.open (path, true));

    int deadSlot = -1, liveSlot = -1;
    const auto dead = startHolder (path, 1, deadSlot);
    const auto live = startHolder (path, 2, liveSlot);
    ASSERT_GT (dead, 0);
    ASSERT_GT (live, 0);
    EXPECT_EQ (deadSlot, 0);
    EXPECT_EQ (liveSlot, 1);
    EXPECT_EQ (file.holderOf (1), Liveness::alive);

    killAndReap (dead);
    EXPECT_EQ (file.holderOf (0), Liveness::gone);

    TransmitterFile::OwnClaim own;
    char id[IdFieldSize];
    makeClaimId (id, 3);
    EXPECT_EQ (file.claim (id, "Transmitter", own), 0);
    EXPECT_EQ (file.shared()->activeCount.load(), 2u);

    TransmitterFile::OwnClaim another;
    makeClaimId (id, 4);
    EXPECT_EQ (file.claim (id, "Transmitter", another), 2);

    killAndReap (live);
}

// Another version under the name: the transmitter leaves it alone and claims nothing, and a
// listener uses nothing in it. Anything without the magic: laid out anew. No file: no transmitters.
TEST_F (TransmitterClaims, AFileNotOursIsLaidOutAnewAndAnotherVersionIsLeftAlone)
{
    TransmitterListener listener;
    EXPECT_EQ (listener.open (path), ListenResult::noTransmitters);

    CompanionHeader header {};
    std::memcpy (header.magic, TransmitterFileMagic, 8);
    header.version = TransmitterFileVersion + 1;
    header.recordSize = sizeof (TransmitterSlot);
    {
        std::ofstream out (path, std::ios::binary);
        out.write (reinterpret_cast<const char*> (&header), sizeof (header));
        out.write (std::string (TransmitterFileSize - sizeof (header), '\0').data(), TransmitterFileSize - sizeof (header));
    }

    TransmitterFile file;
    EXPECT_FALSE (file.open (path, true));
    TransmitterFile::OwnClaim own;
    char id[IdFieldSize];
    makeClaimId (id, 1);
    EXPECT_EQ (file.claim (id, "Transmitter", own), -1);
    EXPECT_EQ (listener.open (path), ListenResult::fileUnavailable);

    {
        std::ofstream out (path, std::ios::binary | std::ios::trunc);
        out << "something else entirely";
    }
    EXPECT_EQ (listener.open (path), ListenResult::fileUnavailable);
    ASSERT_TRUE (file.open (path, true));
    EXPECT_EQ (file.claim (id, "Transmitter", own), 0);
    EXPECT_EQ (listener.open (path), ListenResult::ok);
}
