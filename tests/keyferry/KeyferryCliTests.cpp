// The keyferry command line, run in-process against a table file in a temporary HOME: what each
// command line prints, what it returns, and what it writes into the ring.

#include "../support/TemporaryHome.h"

#include <CliSupport.h>
#include <KeyferryCli.h>
#include <protocol/holders/HolderFile.h>
#include <MidiForwarder.h>
#include <MidiMessageParser.h>
#include <PlaybackSchedule.h>

#include <gtest/gtest.h>

#include <cstring>
#include <pwd.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace keyferry;
using namespace keyferry::cli;

namespace
{
using Bytes = std::vector<std::uint8_t>;

// Captures one in-process run: the value runKeyferry returned and everything it wrote to each
// stream.
struct Run
{
    int status;
    std::string out, err;
};

// Passes string streams to runKeyferry, so nothing reaches the real terminal and a test can search
// stdout and stderr separately afterwards.
Run runCommand (const juce::StringArray& arguments)
{
    std::ostringstream out, err;
    const auto status = runKeyferry (arguments, out, err);
    return { status, out.str(), err.str() };
}

// A table file in which receiver 1 (slot 0) is held, as a running plug-in would leave it.
class KeyferryCli : public ::testing::Test
{
protected:
    // The steps run in order: the folder must exist before the file is written, and the mapping is
    // made only after the file holds the full image, so the test and the command under test share
    // the same bytes.
    void SetUp() override
    {
        // The second argument clears the block, so every slot other than 0 has active 0 and every
        // ring position starts at 0; the tests below rely on writePos and changeCounter reading 0
        // before a command runs.
        juce::MemoryBlock image (keyferry::TableFileSize, true);
        auto& slot = static_cast<keyferry::SharedReceiverTable*> (image.getData())->slots[0];
        slot.active = 1;
        std::strcpy (slot.id, "0123456789abcdef4123456789abcdef");
        std::strcpy (slot.name, "Receiver");
        ASSERT_TRUE (home.getTableFile().getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (home.getTableFile().replaceWithData (image.getData(), image.getSize()));
        // Mapped read-write and not exclusively, so the command under test can map the same file
        // at the same time, and what it writes shows through slot() and ring().
        mapping = std::make_unique<juce::MemoryMappedFile> (home.getTableFile(), juce::MemoryMappedFile::readWrite, false);
    }

    // Reads through the live mapping, so a test sees what a command has written and can change a
    // slot behind a command's back.
    keyferry::ReceiverSlot& slot (int index) const
    {
        return static_cast<keyferry::SharedReceiverTable*> (mapping->getData())->slots[index];
    }

    // Copies bytes [from, to) of slot 0's ring. Each record the tests expect is a 4-byte
    // little-endian sample position, a 2-byte length, then the message: note-on 1 60 100 at
    // position 0 is { 0,0,0,0, 3,0, 0x90,60,100 }, 9 bytes.
    Bytes ring (std::uint32_t from, std::uint32_t to) const { return Bytes (slot (0).ring + from, slot (0).ring + to); }

    TemporaryHome home;
    std::unique_ptr<juce::MemoryMappedFile> mapping;
};

// One command line, the exit status it must return, and a piece of text that must appear in its
// output.
struct CommandCase
{
    const char* name;
    juce::StringArray arguments;
    int status;
    const char* expectedText; // in stdout for status 0, in stderr otherwise
};

// Lets gtest name a failing case by its name field instead of dumping the struct's bytes.
void PrintTo (const CommandCase& testCase, std::ostream* stream) { *stream << testCase.name; }

class KeyferryCommandLines : public KeyferryCli, public ::testing::WithParamInterface<CommandCase>
{
};
} // namespace

TEST_P (KeyferryCommandLines, ReturnAndSayWhatTheyShould)
{
    const auto& param = GetParam();
    const auto run = runCommand (param.arguments);

    EXPECT_EQ (run.status, param.status) << run.out << run.err;
    // Successful runs are checked on stdout and failed ones on stderr; both streams are still
    // printed when the text is missing.
    const auto& text = param.status == 0 ? run.out : run.err;
    EXPECT_NE (text.find (param.expectedText), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;
}

// The statuses follow one pattern: 2 where the command line itself is malformed, 1 where it is
// well formed but the table or the receiver is not as needed (not held, no table, a folder), 0 on
// success. Receiver numbers run 1 to 9, receiver 1 being slot 0. In the port case, 4294976296 is
// 9000 past 2^32, so a parse that wrapped to 32 bits would accept it as port 9000. In RawTooLong,
// F0 plus 256 zero bytes makes 257 bytes.
INSTANTIATE_TEST_SUITE_P (
    Table,
    KeyferryCommandLines,
    ::testing::Values (
        CommandCase { "NoArguments", {}, 2, "usage: keyferry" },
        CommandCase { "Help", { "--help" }, 0, "usage: keyferry [--table PATH] COMMAND" },
        CommandCase { "UnknownCommand", { "frobnicate" }, 2, "unknown command 'frobnicate'" },
        CommandCase { "SubcommandHelp", { "send", "--help" }, 0, "usage: keyferry send RECEIVER" },
        CommandCase { "List", { "list" }, 0, "1         held   Receiver          0123456789abcdef4123456789abcdef  0" },
        CommandCase { "ListFree", { "list" }, 0, "9         free   -" },
        CommandCase { "ListJson", { "list", "--json" }, 0, "\"held\": true" },
        CommandCase { "ListExtra", { "list", "everything" }, 2, "list takes no arguments" },
        CommandCase { "SendNotHeld", { "send", "4", "note-on", "1", "60", "100" }, 1, "receiver 4 is not held by any plug-in; held: 1" },
        CommandCase { "ReceiverZero", { "send", "0", "note-on", "1", "60", "100" }, 2, "a receiver is a number from 1 to 9" },
        CommandCase { "ReceiverTen", { "send", "10", "note-on", "1", "60", "100" }, 2, "got '10'" },
        CommandCase { "ChannelTooHigh", { "send", "1", "note-on", "17", "60", "100" }, 2, "channel must be 1-16, got 17" },
        CommandCase { "KeyTooHigh", { "send", "1", "note-on", "1", "128", "100" }, 2, "key must be 0-127, got 128" },
        CommandCase { "MissingVelocity", { "send", "1", "note-on", "1", "60" }, 2, "missing velocity" },
        CommandCase { "NotANumber", { "send", "1", "cc", "1", "7", "loud" }, 2, "value must be a whole number, got 'loud'" },
        CommandCase { "BendTooFar", { "send", "1", "pitch-bend", "1", "8192" }, 2, "pitch-bend value must be -8192-8191, got 8192" },
        CommandCase { "RawWithoutStatus", { "send", "1", "raw", "7F" }, 2, "must start with a status byte" },
        CommandCase { "RawOddDigits", { "send", "1", "raw", "F0", "1" }, 2, "pairs of hexadecimal digits" },
        CommandCase { "RawTooLong", { "send", "1", "raw", "F0" + juce::String::repeatedString ("00", 256) }, 2, "at most 256" },
        CommandCase { "RawTwoEvents", { "send", "1", "raw", "90", "3C", "64", "80", "3C", "00" }, 2,
                      "raw note-on (90) is 3 bytes, got 6: one raw is one message" },
        CommandCase { "RawShortNoteOn", { "send", "1", "raw", "90", "3C" }, 2, "raw note-on (90) needs 3 bytes, got 2" },
        CommandCase { "RawStatusInsideSysex", { "send", "1", "raw", "F0", "01", "90", "F7" }, 2, "status byte (90) at byte 3" },
        CommandCase { "RawSysexWithoutEnd", { "send", "1", "raw", "F0", "01", "02" }, 2, "must end with F7" },
        CommandCase { "RawEndOfExclusive", { "send", "1", "raw", "F7" }, 2, "cannot start with F7" },
        CommandCase { "RawSysex", { "send", "1", "raw", "F0", "7E", "7F", "06", "01", "F7" }, 0, "sent 1 message" },
        CommandCase { "UnknownMessage", { "send", "1", "bogus" }, 2, "unknown message 'bogus'" },
        CommandCase { "NoMessage", { "send", "1" }, 2, "no message given" },
        CommandCase { "Send", { "send", "1", "note-on", "1", "60", "100" }, 0, "sent 1 message to receiver 1" },
        CommandCase { "PanicOne", { "panic", "1" }, 0, "asked receiver 1 to silence all notes" },
        CommandCase { "PanicAll", { "panic", "--all" }, 0, "asked receiver 1" },
        CommandCase { "PanicNothing", { "panic" }, 2, "panic needs one receiver" },
        CommandCase { "PanicNotHeld", { "panic", "2" }, 1, "receiver 2 is not held" },
        CommandCase { "PlayMissingFile", { "play", "missing.mid", "1" }, 2, "no such file" },
        CommandCase { "PlayNoReceiver", { "play", "missing.mid" }, 2, "play needs a MIDI file and a receiver" },
        CommandCase { "BridgePortWithoutName", { "bridge", "1", "--port" }, 2, "--port needs a port name" },
        CommandCase { "BridgeLatencyNotANumber", { "bridge", "1", "--latency", "nan" }, 2,
                      "--latency needs a number of milliseconds, 0 or more, e.g. --latency 100, got 'nan'" },
        CommandCase { "BridgeLatencyNegative", { "bridge", "1", "--latency", "-1" }, 2, "--latency needs a number of milliseconds" },
        CommandCase { "BridgeLatencyMissing", { "bridge", "1", "--latency" }, 2, "--latency needs a number of milliseconds" },
        CommandCase { "BridgeLatencyPastWhatAReceiverHolds", { "bridge", "1", "--latency", "60000.5" }, 2,
                      "--latency is at most 60000 ms (a receiver drops what is due further ahead), got 60000.5" },
        CommandCase { "BridgeLatencyAndAsDue", { "bridge", "1", "--latency", "5", "--as-due" }, 2,
                      "--latency and --as-due exclude each other" },
        CommandCase { "BridgeHelp", { "bridge", "--help" }, 0, "usage: keyferry bridge RECEIVER [--port NAME] [--latency MS | --as-due]" },
        CommandCase { "AtNotANumber", { "send", "1", "--at", "nan", "note-on", "1", "60", "100" }, 2,
                      "sample position after --at must be a whole number, got 'nan'" },
        CommandCase { "AtNegative", { "send", "1", "--at", "-5", "note-on", "1", "60", "100" }, 2,
                      "sample position after --at must be 0-1073741824, got -5" },
        CommandCase { "AtWithNoMessageAfterIt", { "send", "1", "note-on", "1", "60", "100", "--at", "300" }, 2,
                      "--at 300 is followed by no message: --at goes before the messages it places, e.g. --at 300 note-on 1 60 100" },
        CommandCase { "AtRightAfterAnotherAt", { "send", "1", "--at", "1", "--at", "2", "note-on", "1", "60", "100" }, 2,
                      "--at 1 is followed by no message" },
        CommandCase { "AtWithoutItsNumber", { "send", "1", "note-on", "1", "60", "100", "--at" }, 2, "missing sample position after --at" },
        CommandCase { "OscPortPastWhatAnIntHolds", { "osc", "1", "--port", "4294976296" }, 2, "--port must be 1-65535, got '4294976296'" },
        CommandCase { "OscLatencyNotANumber", { "osc", "1", "--latency", "nan" }, 2,
                      "--latency needs a number of milliseconds, 0 or more, e.g. --latency 100, got 'nan'" },
        CommandCase { "OscLatencyBelowZero", { "osc", "1", "--latency", "-5" }, 2, "--latency needs a number of milliseconds, 0 or more" },
        CommandCase { "OscLatencyInfinite", { "osc", "--latency", juce::String::repeatedString ("9", 400) }, 2,
                      "--latency needs a number of milliseconds, 0 or more" },
        CommandCase { "OscLatencyWithoutItsNumber", { "osc", "1", "--latency" }, 2, "--latency needs a number of milliseconds" },
        CommandCase { "OscLatencyAndAsDue", { "osc", "1", "--latency", "20", "--as-due" }, 2, "--latency and --as-due exclude each other" },
        CommandCase { "SendHelpPointsAtList", { "send", "--help" }, 0, "a receiver that keyferry list shows as held" },
        CommandCase { "OtherTable", { "--table", "/nonexistent/receivers.dat", "list" }, 1,
                      "no receivers: no table at /nonexistent/receivers.dat; load Keyferry Receiver in a host first" },
        CommandCase { "TableIsAFolder", { "--table", "/tmp", "list" }, 1, "cannot open or map the table at /tmp: Is a directory" }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

// With the file deleted, the command must fail with status 1 and must leave no file behind.
TEST_F (KeyferryCli, WithoutATableFileThereAreNoReceivers)
{
    home.getTableFile().deleteFile();
    const auto run = runCommand ({ "send", "1", "note-on", "1", "60", "100" });
    EXPECT_EQ (run.status, 1);
    EXPECT_NE (run.err.find ("load Keyferry Receiver in a host first"), std::string::npos) << run.err;
    EXPECT_FALSE (home.getTableFile().exists()) << "a peer never creates the file";
}

TEST_F (KeyferryCli, TableOfTheWrongSizeIsNamedAsSuch)
{
    // The test's own mapping is released before the file is rewritten, so the ten-byte file is the
    // only thing the command can find.
    mapping.reset();
    ASSERT_TRUE (home.getTableFile().replaceWithText ("ten bytes!"));
    const auto run = runCommand ({ "list" });
    EXPECT_EQ (run.status, 1);
    EXPECT_NE (run.err.find ("is not a receiver table (10 bytes long, not 37628 bytes)"), std::string::npos) << run.err;
}

// The link records the slot as it was when made. Changing the id through the test's mapping
// afterwards makes the slot look claimed by someone else, so requestSilence must refuse and leave
// resetRequested at 0.
TEST_F (KeyferryCli, FailedResetRequestIsReported)
{
    keyferry::SenderTable table;
    ASSERT_EQ (table.open (home.getTableFile().getFullPathName().toStdString()), keyferry::SendResult::ok);
    keyferry::SendResult result {};
    auto link = table.link (0, result);
    ASSERT_TRUE (link);
    slot (0).id[0] = 'f'; // claimed again since the link was made

    std::ostringstream out, err;
    const cli::Context context { {}, out, err, {} };
    EXPECT_EQ (cli::requestSilence (context, *link, "1"), cli::refused);
    EXPECT_NE (err.str().find ("could not ask receiver 1 to silence all notes: the slot was claimed again"), std::string::npos)
        << err.str();
    EXPECT_EQ (slot (0).resetRequested.load(), 0);
}

// The sysex carries 300 data bytes, past the 256 a ring message holds. Both events sit at tick 0,
// so the only record written is the note-on at sample position 0, and the count reads 1 of 2.
TEST_F (KeyferryCli, PlaySkipsWhatNoRingMessageCarriesAndSaysSo)
{
    juce::MidiMessageSequence track;
    std::vector<std::uint8_t> longSysex (300, 0x11);
    track.addEvent (juce::MidiMessage::createSysExMessage (longSysex.data(), (int) longSysex.size()), 0.0);
    track.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0.0);
    juce::MidiFile file;
    file.setTicksPerQuarterNote (96);
    file.addTrack (track);
    const auto path = home.getFolder().getChildFile ("long-sysex.mid");
    {
        juce::FileOutputStream stream (path);
        ASSERT_TRUE (file.writeTo (stream));
    }

    const auto run = runCommand ({ "play", path.getFullPathName(), "1", "--quiet" });

    EXPECT_EQ (run.status, 0) << run.err;
    EXPECT_NE (run.out.find ("sent 1 of 2 events"), std::string::npos) << run.out;
    EXPECT_NE (run.out.find ("skipped 1 system-exclusive message longer than 256 bytes"), std::string::npos) << run.out;
    EXPECT_EQ (ring (0, 9), (Bytes { 0, 0, 0, 0, 3, 0, 0x90, 60, 100 }));
}

// --latency is milliseconds, 0 or more: what is not a finite number of them is refused before
// anything plays, naming the option; an infinite latency would never play at all.
TEST_F (KeyferryCli, PlayLatencyIsAFiniteNumberOfMillisecondsZeroOrMore)
{
    juce::MidiMessageSequence track;
    track.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0.0);
    juce::MidiFile file;
    file.setTicksPerQuarterNote (96);
    file.addTrack (track);
    const auto path = home.getFolder().getChildFile ("one-note.mid");
    {
        juce::FileOutputStream stream (path);
        ASSERT_TRUE (file.writeTo (stream));
    }

    // Rejected forms include NaN and infinities spelled in any case, negatives (even -0.5),
    // malformed numbers, and the empty string. Zero and fractions are accepted; each accepted case
    // must then send its one note.
    const struct
    {
        juce::String latency;
        int status;
    } cases[] = {
        { "nan", 2 }, { "NaN", 2 }, { "inf", 2 }, { "-inf", 2 }, { "infinity", 2 }, { "-5", 2 }, { "-0.5", 2 },
        { juce::String::repeatedString ("9", 400), 2 }, // more digits than a double holds: infinite
        { "1.2.3", 2 }, { ".", 2 }, { "", 2 },
        { "0", 0 }, { "2.5", 0 },
    };

    for (const auto& testCase : cases)
    {
        SCOPED_TRACE ("--latency '" + testCase.latency.toStdString() + "'");
        const auto run = runCommand ({ "play", path.getFullPathName(), "1", "--quiet", "--latency", testCase.latency });
        EXPECT_EQ (run.status, testCase.status) << run.out << run.err;
        // Only refused cases are checked for the option's message; accepted ones must report the
        // note as sent.
        if (testCase.status != 0)
            EXPECT_NE (run.err.find ("--latency needs a number of milliseconds, 0 or more"), std::string::npos) << run.err;
        else
            EXPECT_NE (run.out.find ("sent 1 of 1 events"), std::string::npos) << run.out;
    }
}

TEST_F (KeyferryCli, FreeReleasesOnlyTheSlotOfAHolderThatHasEnded)
{
    // Each free runs as a fresh in-process command against the same table, so its outcome reflects
    // the holder records as they stand at that moment.
    const auto run = [] (const char* receiver) { return runCommand ({ "free", receiver }); };
    EXPECT_NE (run ("1").err.find ("no holder records next to the table"), std::string::npos);

    keyferry::HolderFile holders;
    // The holder records live in holders.dat next to the table file; the first free above ran
    // before that file existed.
    ASSERT_TRUE (holders.open (home.getTableFile().getSiblingFile ("holders.dat").getFullPathName().toStdString(), true));

    // Held by this very process: running.
    holders.recordClaim (0, slot (0).id);
    // The holder named here is this test process itself, so list reports it alive and free must
    // refuse with status 1.
    EXPECT_NE (runCommand ({ "list" }).out.find ("process " + std::to_string (::getpid()) + " alive"), std::string::npos);
    auto freed = run ("1");
    EXPECT_EQ (freed.status, 1);
    EXPECT_NE (freed.err.find ("is left alone: its holder, process " + std::to_string (::getpid()) + ", is running"), std::string::npos)
        << freed.err;

    // Held by a process that has ended.
    const auto holdersPath = home.getTableFile().getSiblingFile ("holders.dat").getFullPathName().toStdString();
    // The child writes its own claim for the same slot id, so the record names the child's pid,
    // then ends; _exit skips the exit handlers and stdio flushing the child inherited from the
    // test process.
    const auto child = ::fork();
    if (child == 0)
    {
        keyferry::HolderFile own; // names this process, not the one that opened 'holders'
        own.open (holdersPath, false);
        own.recordClaim (0, slot (0).id);
        ::_exit (0);
    }
    ASSERT_GT (child, 0);
    ::waitpid (child, nullptr, 0);

    EXPECT_NE (runCommand ({ "list" }).out.find ("process " + std::to_string (child) + " gone"), std::string::npos);
    freed = run ("1");
    EXPECT_EQ (freed.status, 0) << freed.err;
    EXPECT_NE (freed.out.find ("freed receiver 1: its holder, process " + std::to_string (child) + ", has ended"), std::string::npos);
    EXPECT_EQ (slot (0).active.load(), 0);
    // The cleared image started the counter at 0, so 1 means freeing the slot bumped it exactly
    // once.
    EXPECT_EQ (static_cast<keyferry::SharedReceiverTable*> (mapping->getData())->changeCounter.load(), 1u);
    EXPECT_NE (run ("1").err.find ("receiver 1 is not held"), std::string::npos);
}

// With HOME removed, the default path must come from the account's passwd entry rather than the
// environment.
TEST (DefaultTablePath, WithoutHomeIsInTheAccountsHomeFolder)
{
    const TemporaryHome home;
    ::unsetenv ("HOME");
    const auto* account = ::getpwuid (::getuid());
    ASSERT_NE (account, nullptr);
    EXPECT_EQ (keyferry::MappedTableFile::defaultPath(), std::string (account->pw_dir) + "/.config/Keyferry/receivers.dat");
}

// One command, two records: the note-on at 0 and the note-off placed by --at 32. Two 9-byte
// records leave writePos at 18.
TEST_F (KeyferryCli, SendWritesTheMessagesAtTheirPositionsInOneGo)
{
    const auto run = runCommand ({ "send", "1", "note-on", "1", "60", "100", "--at", "32", "note-off", "1", "60" });

    ASSERT_EQ (run.status, 0) << run.err;
    EXPECT_EQ (ring (0, 18), (Bytes { 0, 0, 0, 0, 3, 0, 0x90, 60, 100, 32, 0, 0, 0, 3, 0, 0x80, 60, 0 }));
    EXPECT_EQ (slot (0).writePos.load(), 18u);
}

// Controller 200 is out of range; because the whole line is checked before anything is written,
// the valid note-on before it is not sent either, and writePos stays 0.
TEST_F (KeyferryCli, AnInvalidMessageAnywhereSendsNothing)
{
    EXPECT_EQ (runCommand ({ "send", "1", "note-on", "1", "60", "100", "cc", "1", "200", "0" }).status, 2);
    EXPECT_EQ (slot (0).writePos.load(), 0u);
}

TEST_F (KeyferryCli, PanicSetsTheResetRequest)
{
    ASSERT_EQ (runCommand ({ "panic", "1" }).status, 0);
    EXPECT_EQ (slot (0).resetRequested.load(), 1);
}

// Only five bytes fit between writePos 100 and readPos 105, while a note-on record needs 9 (4
// position, 2 length, 3 message), so nothing is written.
TEST_F (KeyferryCli, FullRingIsReportedWithWhatWasSent)
{
    slot (0).writePos = 100;
    slot (0).readPos = 105; // five bytes of room
    const auto run = runCommand ({ "send", "1", "note-on", "1", "60", "100" });
    EXPECT_EQ (run.status, 1);
    EXPECT_NE (run.err.find ("sent 0 of 1 messages: ring full"), std::string::npos) << run.err;
}

// Channels 1 to 16 become status low nibbles 0 to 15 (16 gives 0x8f, 10 gives 0xc9). Pitch-bend
// adds 8192 and sends the low seven bits first: 0 becomes 0x2000, giving 0x00 0x40, and -8192 and
// 8191 give the two ends. A raw token may hold several hex pairs, in either case.
TEST (MidiMessageParser, EachKindMakesItsBytes)
{
    const struct
    {
        juce::StringArray tokens;
        Bytes bytes;
    } cases[] = {
        { { "note-on", "2", "61", "7" }, { 0x91, 61, 7 } },
        { { "note-off", "16", "0" }, { 0x8f, 0, 0 } },
        { { "cc", "1", "123", "0" }, { 0xb0, 123, 0 } },
        { { "program", "10", "127" }, { 0xc9, 127 } },
        { { "pitch-bend", "1", "0" }, { 0xe0, 0x00, 0x40 } },
        { { "pitch-bend", "1", "-8192" }, { 0xe0, 0x00, 0x00 } },
        { { "pitch-bend", "1", "8191" }, { 0xe0, 0x7f, 0x7f } },
        { { "raw", "f07e7f0601f7" }, { 0xf0, 0x7e, 0x7f, 0x06, 0x01, 0xf7 } },
        { { "raw", "F8" }, { 0xf8 } },
    };

    for (const auto& testCase : cases)
    {
        const auto outcome = parseMessages (testCase.tokens);
        ASSERT_TRUE (outcome.error.isEmpty()) << testCase.tokens.joinIntoString (" ") << ": " << outcome.error;
        ASSERT_EQ (outcome.messages.size(), 1u);
        EXPECT_EQ (outcome.messages[0].bytes, testCase.bytes) << testCase.tokens.joinIntoString (" ");
    }
}

// At 480 ticks a quarter and 120 bpm, tick 480 is 0.5 s and tick 960 is 1.0 s. From tick 960, 60
// bpm makes each quarter 1 s, so tick 1440 is 2.0 s. Events from the three tracks come out in time
// order, the channel-2 controller (0xb1) landing between the two notes.
TEST (PlaybackSchedule, MergesTracksAndHonoursTheTempoMap)
{
    juce::MidiFile file;
    file.setTicksPerQuarterNote (480);

    juce::MidiMessageSequence tempo;
    tempo.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0);   // 120 bpm
    tempo.addEvent (juce::MidiMessage::tempoMetaEvent (1000000), 960); // 60 bpm from beat 2
    file.addTrack (tempo);

    juce::MidiMessageSequence notes;
    notes.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    notes.addEvent (juce::MidiMessage::noteOn (1, 62, (juce::uint8) 100), 960);
    notes.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 100), 1440);
    file.addTrack (notes);

    juce::MidiMessageSequence other;
    other.addEvent (juce::MidiMessage::controllerEvent (2, 7, 100), 480);
    file.addTrack (other);

    const auto events = scheduleFromMidiFile (file);

    ASSERT_EQ (events.size(), 4u) << "tempo events are not sent";
    const double expectedSeconds[] = { 0.0, 0.5, 1.0, 2.0 };
    const Bytes expectedBytes[] = { { 0x90, 60, 100 }, { 0xb1, 7, 100 }, { 0x90, 62, 100 }, { 0x90, 64, 100 } };
    for (std::size_t i = 0; i < events.size(); ++i)
    {
        EXPECT_NEAR (events[i].time, expectedSeconds[i], 1e-9) << i;
        EXPECT_EQ (events[i].bytes, expectedBytes[i]) << i;
    }
}

TEST_F (KeyferryCli, BridgeForwardsWhatAnInputDelivers)
{
    keyferry::SenderTable table;
    ASSERT_EQ (table.open (home.getTableFile().getFullPathName().toStdString()), keyferry::SendResult::ok);
    keyferry::SendResult result {};
    auto link = table.link (0, result);
    ASSERT_TRUE (link);

    // The forwarder takes over the link; its drop counts and receiverChanged report on that link
    // alone.
    MidiForwarder forwarder (std::move (*link));
    forwarder.handleIncomingMidiMessage (nullptr, juce::MidiMessage::noteOn (3, 64, (juce::uint8) 80));
    // Active sensing is left out, so the forwarded count is 2 for three messages. Both kept
    // messages are written at position 0, and pitch wheel 0x2000 becomes 0xe2 0x00 0x40.
    forwarder.handleIncomingMidiMessage (nullptr, juce::MidiMessage (0xfe)); // active sensing is not forwarded
    forwarder.handleIncomingMidiMessage (nullptr, juce::MidiMessage::pitchWheel (3, 0x2000));

    EXPECT_EQ (forwarder.getForwarded(), 2);
    EXPECT_EQ (ring (0, 18), (Bytes { 0, 0, 0, 0, 3, 0, 0x92, 64, 80, 0, 0, 0, 0, 3, 0, 0xe2, 0x00, 0x40 }));

    // What no ring message carries is dropped, and the count says why.
    std::vector<std::uint8_t> longSysex (300, 0x11);
    forwarder.handleIncomingMidiMessage (nullptr, juce::MidiMessage::createSysExMessage (longSysex.data(), (int) longSysex.size()));
    EXPECT_EQ (forwarder.getDropped (MidiForwarder::tooLarge), 1);
    // The oversized sysex is counted under tooLarge and writes nothing, so writePos stays at the
    // 18 bytes of the two earlier records.
    EXPECT_EQ (slot (0).writePos.load(), 18u);

    // Once the receiver is gone the forwarder says so instead of writing.
    slot (0).active = 0;
    // With the slot inactive, the note-off is dropped rather than written, bringing the total of
    // drops to 2, one for each reason listed.
    forwarder.handleIncomingMidiMessage (nullptr, juce::MidiMessage::noteOff (3, 64));
    EXPECT_TRUE (forwarder.receiverChanged());
    EXPECT_EQ (forwarder.getDropped(), 2);
    EXPECT_EQ (forwarder.describeDrops(), "dropped 2 (1 longer than 256 bytes, 1 receiver released or claimed again)");
}

TEST (KeyferryReadme, CommandTableIsTheHelpText)
{
    const auto readme = juce::File (KEYFERRY_README).loadFileAsString();
    // Both help texts must appear in README.md verbatim, so changing either wording means updating
    // the README in step.
    EXPECT_TRUE (readme.contains (keyferryHelp())) << "README.md must show `keyferry --help` as it is:\n" << keyferryHelp();
    EXPECT_TRUE (readme.contains (keyferryHelp ("bridge"))) << "README.md must show `keyferry bridge --help` as it is:\n"
                                                            << keyferryHelp ("bridge");
}

TEST (KeyferryReadme, OscSectionIsTheOscHelpText)
{
    std::ostringstream out, err;
    ASSERT_EQ (runKeyferry ({ "osc", "--help" }, out, err), 0);
    const auto readme = juce::File (KEYFERRY_README).loadFileAsString();
    // The osc help must appear in the README as its own fenced block, opening fence, exact text,
    // then closing fence.
    EXPECT_TRUE (readme.contains ("```\n" + out.str() + "```\n")) << "README.md must show `keyferry osc --help` as it is:\n" << out.str();
}
