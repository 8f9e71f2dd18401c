// The sender and C libraries as built for another system (Windows, run under Wine): the table
// file mapped twice and shared, sends through both interfaces, the default path, and the small
// companion files. JUCE-free, so it builds wherever the libraries do.

#include <keyferry.h>

#include <protocol/clock/BlockClockFile.h>
#include <protocol/holders/HolderFile.h>
#include <sender/MappedTableFile.h>
#include <sender/SenderTable.h>

#include <gtest/gtest.h>

#ifdef _WIN32
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include "../support/HolderRecordWriting.h"

 #include <protocol/companion/CompanionFile.h>
 #include <windows.h>
#endif

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

// Each test gets its own folder under the temp directory, named by the run's random seed plus the
// test name, so repeated or parallel runs do not share files; the destructor removes it again.
class Portable : public ::testing::Test
{
protected:
    Portable()
    {
        folder = fs::temp_directory_path() / ("keyferry-portable-" + std::to_string (::testing::UnitTest::GetInstance()->random_seed())
                                              + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories (folder);
        // Only the path is set here; the file does not exist until makeTable, which is what lets
        // OpenTellsMissingFromWrongSize see noReceivers first.
        table = (folder / "receivers.dat").string();
    }

    ~Portable() override
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all (folder, ignored);
    }

    // A table as a receiver leaves it, with slot 0 held.
    void makeTable (std::size_t size = keyferry::TableFileSize)
    {
        // The temporary stream writes 'size' zero bytes and closes at the end of the statement, so
        // the file is complete on disk before anything maps it.
        std::ofstream (table, std::ios::binary) << std::string (size, '\0');
        // A file of the wrong size is left unmapped, since opening it is expected to fail.
        if (size != keyferry::TableFileSize)
            return;
        // A failing ASSERT here returns from this helper only, not from the calling test.
        ASSERT_EQ (receiverView.open (table), keyferry::SendResult::ok);
        auto& slot = receiverView.image()->slots[0];
        std::strcpy (slot.id, "0123456789abcdef4123456789abcdef");
        std::strcpy (slot.name, "Receiver");
        // Marks slot 0 as held after its id and name are in place.
        slot.active = 1;
    }

    fs::path folder;
    std::string table;
    // Stays mapped for the whole test, so what a peer writes through its own mapping can be read
    // back through image().
    keyferry::SenderTable receiverView; // a second mapping, standing in for the receiver
};
} // namespace

TEST_F (Portable, OpenTellsMissingFromWrongSize)
{
    keyferry::SenderTable peer;
    EXPECT_EQ (peer.open (table), keyferry::SendResult::noReceivers);
    makeTable (100);
    // A 100-byte file exists but is rejected for its size, and openError reports that size as
    // text.
    EXPECT_EQ (peer.open (table), keyferry::SendResult::tableWrongSize);
    EXPECT_EQ (peer.openError(), "100 bytes long");
}

TEST_F (Portable, TwoMappingsShareTheRingAndSendsLandInIt)
{
    makeTable();
    keyferry::SenderTable peer;
    ASSERT_EQ (peer.open (table), keyferry::SendResult::ok);
    keyferry::SendResult result {};
    // On failure 'result' holds the reason, which describe turns into text for the assertion
    // message.
    auto link = peer.link (0, result);
    ASSERT_TRUE (link.has_value()) << keyferry::describe (result);

    const std::uint8_t noteOn[] = { 0x90, 60, 100 };
    ASSERT_EQ (link->send ({ 10, noteOn, sizeof (noteOn) }), keyferry::SendResult::ok);

    const auto& slot = receiverView.image()->slots[0];
    // The record is the time 10 as four little-endian bytes, the length 3 as two bytes, then the
    // three message bytes: 4 + 2 + 3 = 9 bytes.
    const std::vector<std::uint8_t> expected { 10, 0, 0, 0, 3, 0, 0x90, 60, 100 };
    EXPECT_EQ (std::vector<std::uint8_t> (slot.ring, slot.ring + 9), expected);
    // writePos moves from 0 by exactly that one 9-byte record.
    EXPECT_EQ (slot.writePos.load(), 9u);

    const std::uint8_t twoEvents[] = { 0x90, 60, 100, 0x80, 60, 0 };
    // Six bytes holding two messages are refused as a whole rather than split.
    EXPECT_EQ (link->send ({ 0, twoEvents, sizeof (twoEvents) }), keyferry::SendResult::notOneMessage);
}

TEST_F (Portable, CInterfaceSendsAndSaysWhy)
{
    keyferry_table* handle = nullptr;
    char reason[128] {};
    // With no table yet, open fails and still fills the caller's reason buffer with some text.
    EXPECT_EQ (keyferry_open (table.c_str(), &handle, reason, sizeof (reason)), KEYFERRY_NO_RECEIVERS);
    EXPECT_NE (std::string (reason), "");

    makeTable();
    // A null reason buffer with size 0 is accepted.
    ASSERT_EQ (keyferry_open (table.c_str(), &handle, nullptr, 0), KEYFERRY_OK);
    keyferry_link* link = nullptr;
    ASSERT_EQ (keyferry_link_open (handle, 0, &link), KEYFERRY_OK);
    const std::uint8_t noteOn[] = { 0x90, 60, 100 };
    EXPECT_EQ (keyferry_send (link, 0, noteOn, sizeof (noteOn)), KEYFERRY_OK);
    // One 9-byte record is now unread in slot 0, laid out as in the test above.
    EXPECT_EQ (keyferry_slot_unread_bytes (handle, 0), 9u);

    keyferry_scheduler* scheduler = nullptr;
    ASSERT_EQ (keyferry_scheduler_new (link, 0.0, &scheduler), KEYFERRY_OK);
    ASSERT_EQ (keyferry_scheduler_add (scheduler, 0.0, noteOn, sizeof (noteOn)), KEYFERRY_OK);
    ASSERT_EQ (keyferry_scheduler_start (scheduler, 0.0), KEYFERRY_OK);
    // Without a published block clock the scheduler runs in as-due mode.
    EXPECT_EQ (keyferry_scheduler_mode (scheduler), KEYFERRY_MODE_AS_DUE) << "no receiver publishes a clock here";
    EXPECT_EQ (keyferry_scheduler_pump (scheduler), KEYFERRY_OK);
    // Pumping sent the one queued note, adding a second 9-byte record: 9 + 9 = 18.
    EXPECT_EQ (keyferry_slot_unread_bytes (handle, 0), 18u);

    // Freed in the reverse order of creation: scheduler, then link, then table.
    keyferry_scheduler_free (scheduler);
    keyferry_link_free (link);
    keyferry_close (handle);
}

TEST_F (Portable, CompanionFilesAreLaidOutSharedAndRead)
{
    makeTable();
    keyferry::BlockClockFile receiverClocks, peerClocks;
    const auto clocks = keyferry::BlockClockFile::pathNextTo (table);
    // Opening with false only attaches to an existing file; opening with true lays the file out.
    EXPECT_FALSE (peerClocks.open (clocks, false)) << "a peer never creates it";
    ASSERT_TRUE (receiverClocks.open (clocks, true));
    ASSERT_TRUE (peerClocks.open (clocks, false));

    keyferry::BlockClock published;
    published.sampleCount = 4800;
    published.blockLength = 256;
    published.sampleRate = 48000.0;
    // Published through the receiver's mapping and read through the peer's, which shows both map
    // the same file.
    keyferry::publish (receiverClocks.shared()->clocks[0], published);
    keyferry::BlockClock read;
    ASSERT_TRUE (keyferry::read (peerClocks.shared()->clocks[0], read));
    EXPECT_EQ (read.sampleCount, 4800u);
    EXPECT_EQ (read.sampleRate, 48000.0);

    // A holder that runs (this process) is never freed.
    keyferry::HolderFile holders;
    ASSERT_TRUE (holders.open (keyferry::HolderFile::pathNextTo (table), true));
    // The claim names this running process, so freeDeadHolders frees nothing and slot 0 stays
    // active.
    holders.recordClaim (0, receiverView.image()->slots[0].id);
    EXPECT_EQ (holders.freeDeadHolders (*receiverView.image()), 0);
    EXPECT_NE (receiverView.image()->slots[0].active.load(), 0);
}

// A receiver finds clocks.dat damaged while another mapping of it is in use (another host's,
// here this process's own). It lays out a fresh file in its place, and the older mapping stays
// writable, of the file it had. Where the system cannot rename over a file that is open (Windows
// before 10 1607, or off NTFS, and Wine), it leaves the file as it is until nobody maps it.
TEST_F (Portable, ADamagedCompanionFileIsLaidOutAnewAndNoMappingOfItIsHarmed)
{
    const auto clocks = keyferry::BlockClockFile::pathNextTo (table);
    keyferry::BlockClockFile running, starting, peer;
    ASSERT_TRUE (running.open (clocks, true));
    // Overwrites the file's first 8 bytes, where the magic sits, so the next opener finds the file
    // damaged.
    std::memcpy (static_cast<void*> (running.shared()), "garbage!", 8);

    // Whether this succeeds depends on the platform, as the comment above the test explains; both
    // outcomes are checked below.
    const auto laidOutUnderTheMapping = starting.open (clocks, true);

    keyferry::BlockClock published, read;
    published.sampleRate = 48000.0;
    keyferry::publish (running.shared()->clocks[0], published);
    // Whatever 'starting' did, the older mapping still takes writes and reads them back.
    EXPECT_TRUE (keyferry::read (running.shared()->clocks[0], read)) << "the running mapping still works";

    if (laidOutUnderTheMapping)
    {
        // The fresh file begins with the magic and has no clock published in it yet.
        EXPECT_EQ (std::memcmp (starting.shared(), keyferry::ClockFileMagic, 8), 0);
        EXPECT_FALSE (keyferry::read (starting.shared()->clocks[0], read)) << "a file of its own, never written";
        ASSERT_TRUE (peer.open (clocks, false));
        EXPECT_FALSE (keyferry::read (peer.shared()->clocks[0], read)) << "a peer opening now gets the fresh file";
        peer.close();
    }
    else
    {
        // Here 'starting' failed, so the damaged bytes are still in place.
        EXPECT_NE (std::memcmp (running.shared(), keyferry::ClockFileMagic, 8), 0) << "left as it was";
    }

    running.close();
    starting.close();
    // Once both mappings are closed, laying the file out succeeds on every platform.
    ASSERT_TRUE (starting.open (clocks, true)) << "with nobody mapping it, it is laid out in any case";
    ASSERT_TRUE (peer.open (clocks, false));
    EXPECT_EQ (std::memcmp (peer.shared(), keyferry::ClockFileMagic, 8), 0);

    // Only clocks.dat may remain: makeTable was never called, and no renamed or temporary file may
    // be left over.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator (folder))
        names.push_back (entry.path().filename().string());
    EXPECT_EQ (names, std::vector<std::string> { "clocks.dat" }) << "nothing left aside";
}

TEST (PortableDefaultPath, IsTheFrameworksApplicationDataFolder)
{
    const auto path = keyferry::MappedTableFile::defaultPath();
#ifdef _WIN32
    EXPECT_NE (path.find ("\\AppData\\Roaming\\Keyferry\\receivers.dat"), std::string::npos) << path;
#else
    EXPECT_NE (path.find ("/Keyferry/receivers.dat"), std::string::npos) << path;
#endif
}

#ifdef _WIN32
namespace
{
using keyferry::Liveness;

// This test program run again with no test to run: a process that has ended. Its handle stays
// open, as a parent that has not looked yet would keep it; the caller closes it.
struct EndedProcess
{
    // Left open by runOnceAndEnd; the caller closes it.
    HANDLE handle = nullptr;
    keyferry::ProcessIdentity identity;
};

EndedProcess runOnceAndEnd()
{
    EndedProcess ended;
    wchar_t path[MAX_PATH] {};
    // On any failure the returned handle stays null, which the tests assert against.
    if (::GetModuleFileNameW (nullptr, path, MAX_PATH) == 0)
        return ended;

    // The path is quoted so spaces in it survive, and the filter excludes every test, so the child
    // exits almost at once.
    std::wstring command = L"\"" + std::wstring (path) + L"\" --gtest_filter=-*";
    STARTUPINFOW startup {};
    startup.cb = sizeof (startup);
    PROCESS_INFORMATION info {};
    if (! ::CreateProcessW (nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return ended;

    ::CloseHandle (info.hThread);
    // The creation time is read from the child's handle and stays valid after the child has
    // exited.
    FILETIME created {}, exited {}, kernel {}, user {};
    ::GetProcessTimes (info.hProcess, &created, &exited, &kernel, &user);
    ::WaitForSingleObject (info.hProcess, INFINITE);

    ended.handle = info.hProcess;
    // Copying this process's identity keeps the machine fields such as bootId; only the id and
    // start time are replaced with the child's.
    ended.identity = keyferry::currentProcess(); // this machine
    ended.identity.processId = info.dwProcessId;
    // The two FILETIME halves are joined into one 64-bit value.
    ended.identity.startTime = (static_cast<std::uint64_t> (created.dwHighDateTime) << 32) | created.dwLowDateTime;
    return ended;
}

// Writes record 'index' of holders.dat by hand, naming 'identity' as the holder of claim 'id'.
void writeRecord (const std::string& path, int index, const keyferry::ProcessIdentity& identity, const char* id)
{
    // The layout must match the holder file's, and false means the file is not created, so
    // holders.dat must already exist.
    keyferry::CompanionFile file;
    const keyferry::CompanionFile::Layout layout { keyferry::HolderFileMagic, keyferry::HolderFileVersion,
                                                   sizeof (keyferry::HolderRecord), keyferry::HolderFileSize };
    ASSERT_TRUE (file.open (path, layout, false));
    // Overwrites record 'index' in place through the shared mapping.
    writeHolderRecord (static_cast<keyferry::SharedHolderTable*> (file.data())->records[index], identity, id);
}
} // namespace

TEST (WindowsHolders, AreJudgedByProcessIdCreationTimeAndMachine)
{
    const auto self = keyferry::currentProcess();
    ASSERT_EQ (self.platform, static_cast<std::uint32_t> (keyferry::HolderPlatform::windowsProcess));
    EXPECT_EQ (self.processId, ::GetCurrentProcessId());
    // The running process, judged by its own identity, is alive.
    EXPECT_EQ (keyferry::judge (self), Liveness::alive);

    auto reused = self;
    // The same process id with a different start time counts as a reused id, so it is judged gone.
    reused.startTime -= 1; // our id, once a process's that started earlier
    EXPECT_EQ (keyferry::judge (reused), Liveness::gone);

    auto missing = self;
    // The test expects no process to be found under this id, so it is judged gone.
    missing.processId = 0x7ffffff0;
    EXPECT_EQ (keyferry::judge (missing), Liveness::gone);

    auto elsewhere = missing;
    // With a different bootId the identity belongs to another machine, so it is judged unknown
    // rather than gone.
    elsewhere.bootId[0] ^= 1; // another machine sharing the folder: its ids mean nothing here
    EXPECT_EQ (keyferry::judge (elsewhere), Liveness::unknown);

    auto ended = runOnceAndEnd();
    ASSERT_NE (ended.handle, nullptr);
    // Judged gone as soon as the child has exited, even though this open handle keeps the process
    // object around.
    EXPECT_EQ (keyferry::judge (ended.identity), Liveness::gone) << "ended, its handle still open";
    ::CloseHandle (ended.handle);
    EXPECT_EQ (keyferry::judge (ended.identity), Liveness::gone);
}

TEST_F (Portable, AHolderThatEndedHasItsSlotFreed)
{
    makeTable();
    keyferry::HolderFile holders;
    const auto path = keyferry::HolderFile::pathNextTo (table);
    ASSERT_TRUE (holders.open (path, true));

    auto ended = runOnceAndEnd();
    ASSERT_NE (ended.handle, nullptr);
    ::CloseHandle (ended.handle);
    writeRecord (path, 0, ended.identity, receiverView.image()->slots[0].id);
    // Set to 1 so that freeing the dead holder can bring the count back to 0.
    receiverView.image()->activeCount = 1;

    EXPECT_EQ (holders.holderOf (*receiverView.image(), 0).liveness, Liveness::gone);
    // Exactly one slot is freed, its active flag is cleared, and activeCount drops to 0.
    EXPECT_EQ (holders.freeDeadHolders (*receiverView.image()), 1);
    EXPECT_EQ (receiverView.image()->slots[0].active.load(), 0);
    EXPECT_EQ (receiverView.image()->activeCount.load(), 0u);
}
#endif
