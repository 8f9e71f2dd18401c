// The companion files next to receivers.dat (clocks.dat, holders.dat): what a receiver lays out
// anew and what it leaves alone, and laying one out anew while other processes have it mapped and
// write into it.

#include "../support/ContenderProcess.h"
#include "../support/TemporaryHome.h"

#include <protocol/clock/BlockClockFile.h>
#include <protocol/holders/HolderFile.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

using namespace keyferry;

namespace
{
namespace fs = std::filesystem;

struct Companion
{
    const char* kind; // as companion_writer takes it
    const char* fileName;
    CompanionFile::Layout layout;
};

const Companion companions[] {
    { "clocks", ClockFileName, { ClockFileMagic, ClockFileVersion, sizeof (BlockClockRecord), ClockFileSize } },
    { "holders", HolderFileName, { HolderFileMagic, HolderFileVersion, sizeof (HolderRecord), HolderFileSize } },
};

void PrintTo (const Companion& companion, std::ostream* out)
{
    *out << companion.fileName;
}

std::optional<std::string> contentsOf (const fs::path& path)
{
    if (! fs::exists (path))
        return std::nullopt;
    std::ifstream in (path, std::ios::binary);
    return std::string { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
}

// As docs/CLOCKS.md and docs/HOLDERS.md have it: magic, version, record size, then zeros.
std::string freshLayout (const CompanionFile::Layout& layout)
{
    std::string bytes (layout.fileSize, '\0');
    bytes.replace (0, 8, layout.magic, 8);
    std::memcpy (&bytes[8], &layout.version, 4);
    std::memcpy (&bytes[12], &layout.recordSize, 4);
    return bytes;
}

// Where two images first differ, or nothing when they are the same (a whole file in a failure
// message says nothing).
std::string differences (const std::optional<std::string>& actual, const std::optional<std::string>& expected)
{
    if (actual == expected)
        return {};
    if (! actual || ! expected)
        return actual ? "the file is there" : "no file";
    if (actual->size() != expected->size())
        return std::to_string (actual->size()) + " bytes instead of " + std::to_string (expected->size());
    const auto at = std::mismatch (actual->begin(), actual->end(), expected->begin()).first - actual->begin();
    return "first difference at byte " + std::to_string (at);
}

// The first 4 bytes of record 'index': its sequence counter, 0 until somebody writes it.
std::uint32_t sequenceOf (const std::string& image, int index)
{
    std::uint32_t sequence = 0;
    std::memcpy (&sequence, image.data() + 16 + 128 * index, sizeof (sequence));
    return sequence;
}

// Writes over the magic in place, as a stray process might: no truncation, no new file.
void damageHeader (const fs::path& path)
{
    std::fstream file (path, std::ios::in | std::ios::out | std::ios::binary);
    file.write ("garbage!", 8);
}

// companion_writer in a process of its own, writing one record of the file.
class Writer
{
public:
    // 'once': it writes its record only when it has opened the file, not over and over.
    Writer (const Companion& companion, const fs::path& file, int record, bool once = false)
    {
        const auto recordText = std::to_string (record);
        std::vector<const char*> command { KEYFERRY_COMPANION_WRITER, companion.kind, file.c_str(),
                                           recordText.c_str() };
        if (once)
            command.push_back ("once");
        process = spawnContender (command);
    }

    ~Writer() { end(); }

    bool started() const noexcept { return process.pid > 0; }

    // Asks it to map the file anew; the answer (1 mapped, 0 not, -1 none: it has ended) is
    // then read apart, so that several writers can be asked at once.
    void askToReopen() { answered = ::write (process.toChild, "o", 1) == 1; }

    int answer()
    {
        int mapped = -1;
        return answered && std::fscanf (process.fromChild, "%d", &mapped) == 1 ? mapped : -1;
    }

    int reopen()
    {
        askToReopen();
        return answer();
    }

    // Closes its stdin, the signal to end, and says how it ended.
    std::string end()
    {
        if (process.pid > 0)
        {
            ::close (process.toChild);
            std::fclose (process.fromChild);
            int status = 0;
            ::waitpid (process.pid, &status, 0);
            process.pid = -1;
            if (WIFEXITED (status))
                ending = "exited with status " + std::to_string (WEXITSTATUS (status));
            else if (WIFSIGNALED (status))
                ending = std::string ("killed by ") + ::strsignal (WTERMSIG (status));
        }
        return ending;
    }

private:
    Contender process;
    bool answered = false;
    std::string ending;
};

class CompanionFileTest : public ::testing::TestWithParam<Companion>
{
protected:
    CompanionFileTest()
    {
        // A writer that died must fail the test, not end this process as it writes to the pipe.
        previousPipeHandler = std::signal (SIGPIPE, SIG_IGN);
    }

    ~CompanionFileTest() override { std::signal (SIGPIPE, previousPipeHandler); }

    const CompanionFile::Layout& layout() const { return GetParam().layout; }

    // The names in the folder besides the file itself: temporary files left behind.
    std::vector<std::string> strayFiles() const
    {
        std::vector<std::string> stray;
        for (const auto& entry : fs::directory_iterator (folder))
            if (entry.path() != file)
                stray.push_back (entry.path().filename().string());
        return stray;
    }

    const TemporaryHome home;
    const fs::path folder { home.getFolder().getFullPathName().toStdString() };
    const fs::path file { folder / GetParam().fileName };

private:
    void (*previousPipeHandler) (int) = nullptr;
};

std::string nameOf (const ::testing::TestParamInfo<Companion>& info)
{
    return info.param.kind;
}
} // namespace

// A receiver lays out anything that is not ours, beside it and then in its place; a peer never
// lays anything out; a file of ours of another version, record size or length stays as it is.
TEST_P (CompanionFileTest, LaysOutOnlyWhatIsNotOurs)
{
    const auto fresh = freshLayout (layout());
    auto recordWritten = fresh;
    recordWritten[16] = 7;
    auto damaged = recordWritten;
    damaged.replace (0, 8, "garbage!");
    auto otherVersion = fresh;
    otherVersion[8] = static_cast<char> (layout().version + 1);
    auto otherRecordSize = fresh;
    otherRecordSize[12] = static_cast<char> (layout().recordSize + 8);

    const struct
    {
        const char* what;
        std::optional<std::string> before; // nothing: no file
        bool receiver;                     // or a peer
        bool opens;
        std::optional<std::string> after;
    } cases[] {
        { "missing", std::nullopt, true, true, fresh },
        { "missing, peer", std::nullopt, false, false, std::nullopt },
        { "empty", std::string(), true, true, fresh },
        { "three bytes", std::string ("abc"), true, true, fresh },
        { "magic damaged", damaged, true, true, fresh },
        { "magic damaged, peer", damaged, false, false, damaged },
        { "longer than its layout", recordWritten + "x", true, false, recordWritten + "x" },
        { "another version", otherVersion, true, false, otherVersion },
        { "another record size", otherRecordSize, true, false, otherRecordSize },
        { "current", recordWritten, true, true, recordWritten },
        { "current, peer", recordWritten, false, true, recordWritten },
    };

    for (const auto& each : cases)
    {
        SCOPED_TRACE (each.what);
        fs::remove (file);
        if (each.before)
            std::ofstream (file, std::ios::binary) << *each.before;

        CompanionFile opened;
        EXPECT_EQ (opened.open (file.string(), layout(), each.receiver), each.opens);
        EXPECT_EQ (opened.data() != nullptr, each.opens);
        EXPECT_EQ (differences (contentsOf (file), each.after), "");
        EXPECT_EQ (strayFiles(), std::vector<std::string>());
    }
}

// The fault: a receiver laid a damaged file out anew by cutting it to nothing and back, in
// place, and a host that had it mapped and wrote into it in that instant died of SIGBUS. Now
// the writer keeps the old file, unharmed; the file under the name is fresh, and it maps that one
// when it opens again. Many rounds, each a lay-out in the midst of the writer's stores.
TEST_P (CompanionFileTest, AWriterInAnotherProcessOutlivesALayOut)
{
    constexpr int rounds = 100;
    const auto fresh = freshLayout (layout());

    Writer writer (GetParam(), file, 0);
    ASSERT_TRUE (writer.started());
    ASSERT_EQ (writer.reopen(), 1) << "it creates the file";

    std::string notFresh; // the first round's that found anything else than a fresh layout
    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        damageHeader (file);

        CompanionFile receiver;
        ASSERT_TRUE (receiver.open (file.string(), layout(), true));
        const auto difference = differences (contentsOf (file), fresh);
        if (notFresh.empty() && ! difference.empty())
            notFresh = "round " + std::to_string (round) + ": " + difference;

        ASSERT_EQ (writer.reopen(), 1) << "the writer " << writer.end();
        const auto written = contentsOf (file);
        ASSERT_TRUE (written.has_value());
        ASSERT_NE (sequenceOf (*written, 0), 0u) << "the writer writes into the fresh file";
    }

    EXPECT_EQ (notFresh, "") << "laid out anew, nobody writes into it before the writer opens it again";
    EXPECT_EQ (writer.end(), "exited with status 0");
}

// Receivers starting together on a damaged file: one lays it out, and every one of them ends up
// in the file under the name, none in one that was replaced meanwhile (a lock on a file that is
// no longer under the name guards nothing). The race is narrow: many rounds.
TEST_P (CompanionFileTest, ReceiversStartingTogetherEndUpInOneFile)
{
    constexpr int rounds = 500;

    std::vector<std::unique_ptr<Writer>> writers;
    for (int record = 0; record < NumSlots; ++record)
    {
        writers.push_back (std::make_unique<Writer> (GetParam(), file, record, true));
        ASSERT_TRUE (writers.back()->started());
    }

    std::ofstream (file, std::ios::binary) << "garbage!" << std::string (layout().fileSize - 8, '\0');

    for (int round = 0; round < rounds; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        if (round > 0)
            damageHeader (file);

        for (auto& writer : writers)
            writer->askToReopen();
        for (auto& writer : writers)
            ASSERT_EQ (writer->answer(), 1) << "the writer " << writer->end();

        const auto image = contentsOf (file);
        ASSERT_TRUE (image.has_value());
        ASSERT_EQ (image->size(), layout().fileSize);
        ASSERT_EQ (image->substr (0, 16), freshLayout (layout()).substr (0, 16));
        std::vector<int> writtenElsewhere;
        for (int record = 0; record < NumSlots; ++record)
            if (sequenceOf (*image, record) == 0)
                writtenElsewhere.push_back (record);
        ASSERT_EQ (writtenElsewhere, std::vector<int>()) << "records written into a file no longer under the name";
        ASSERT_EQ (strayFiles(), std::vector<std::string>());
    }

    for (auto& writer : writers)
        EXPECT_EQ (writer->end(), "exited with status 0");
}

INSTANTIATE_TEST_SUITE_P (Companions, CompanionFileTest, ::testing::ValuesIn (companions), nameOf);
