// `keyferry listen` in-process: its command line, what it says where there is nothing to hear,
// and how it shows an event: bars and beats from a block's clock, and the JSON of one event.

#include "../support/TemporaryHome.h"

#include <HeardEventText.h>
#include <KeyferryCli.h>
#include <protocol/transmit/TransmitterFile.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace keyferry;
using namespace keyferry::cli;

namespace
{
struct Run
{
    int status;
    std::string out, err;
};

Run runCommand (const juce::StringArray& arguments)
{
    std::ostringstream out, err;
    const auto status = runKeyferry (arguments, out, err);
    return { status, out.str(), err.str() };
}
} // namespace

TEST (KeyferryListen, RefusesWhatItCannotListenTo)
{
    const TemporaryHome home;
    struct Case
    {
        juce::StringArray arguments;
        int status;
        const char* said;
    };
    const Case cases[] = {
        { { "listen" }, 2, "listen needs a transmitter (1-9)" },
        { { "listen", "0" }, 2, "a transmitter is a number from 1 to 9, got '0'" },
        { { "listen", "10" }, 2, "got '10'" },
        { { "listen", "1", "2" }, 2, "listen takes one transmitter" },
        { { "listen", "1", "--loud" }, 2, "got '1 --loud'" },
        { { "listen", "1" }, 1, "no transmitters: no file at " },
        { { "--table", "/tmp/receivers.dat", "listen", "1", "--json" }, 1, "no transmitters: no file at /tmp/transmitters.dat" },
    };
    for (const auto& each : cases)
    {
        const auto run = runCommand (each.arguments);
        EXPECT_EQ (run.status, each.status) << each.arguments.joinIntoString (" ");
        EXPECT_NE (run.err.find (each.said), std::string::npos) << run.err;
    }

    // Transmitter 1 held, 2 not.
    const auto path = TransmitterFile::pathNextTo (home.getTableFile().getFullPathName().toStdString());
    ASSERT_TRUE (home.getTableFile().getParentDirectory().createDirectory().wasOk());
    TransmitterFile file;
    ASSERT_TRUE (file.open (path, true));
    char id[IdFieldSize] = "00000001-0000-0000-0000-000000000000";
    TransmitterFile::OwnClaim own;
    ASSERT_EQ (file.claim (id, "Transmitter", own), 0);
    const auto run = runCommand ({ "listen", "2" });
    EXPECT_EQ (run.status, 1);
    EXPECT_NE (run.err.find ("transmitter 2 is not held by any plug-in; held: 1"), std::string::npos) << run.err;
}

TEST (KeyferryListen, BarAndBeatFromTheBlocksBarStart)
{
    struct Case
    {
        double quarterNotes, barStart;
        std::uint32_t signature;
        std::int64_t bar;
        double beat;
    };
    constexpr auto fourFour = 4u | 4u << 16, sixEight = 6u | 8u << 16, threeFour = 3u | 4u << 16;
    const Case cases[] = {
        { 0.0, 0.0, fourFour, 1, 1.0 },
        { 5.5, 4.0, fourFour, 2, 2.5 },
        { 8.25, 4.0, fourFour, 3, 1.25 }, // late in a block that began in the bar before
        { 4.5, 3.0, sixEight, 2, 4.0 },   // in eighth notes
        { 7.0, 6.0, threeFour, 3, 2.0 },
        { 4004.5, 0.0, fourFour, 1002, 1.5 }, // a bar start a thousand bars back, as a host may give
        { 3.99983, 4.0, fourFour, 2, 1.0 },   // a position a few samples early on its bar line
    };
    for (const auto& each : cases)
    {
        const auto place = barAndBeat (each.quarterNotes, each.barStart, each.signature);
        ASSERT_TRUE (place.has_value()) << each.quarterNotes;
        EXPECT_EQ (place->bar, each.bar) << each.quarterNotes;
        EXPECT_DOUBLE_EQ (place->beat, each.beat) << each.quarterNotes;
    }
    EXPECT_FALSE (barAndBeat (1.0, 0.0, 4u).has_value()) << "no denominator";
    EXPECT_FALSE (barAndBeat (std::nan (""), 0.0, fourFour).has_value());
    EXPECT_FALSE (barAndBeat (2.0, 4.0, fourFour).has_value()) << "a bar start ahead of the place, as one host gives";

    // Finite but past any timeline: no place rather than a wrong one, and no long count to it.
    for (const auto& [quarterNotes, barStart] : { std::pair { 3.5e25, 0.0 }, std::pair { 1e13, 0.0 }, std::pair { -1e13, 0.0 },
                                                  std::pair { 0.0, 1e13 } })
        EXPECT_FALSE (barAndBeat (quarterNotes, barStart, fourFour).has_value()) << quarterNotes << " " << barStart;
}

// An event late in its block, with every field of the clock the host gave: the JSON names its
// sample, its time, where it falls, and its bytes; what the host did not give is null.
TEST (KeyferryListen, JsonCarriesTheEventsPlaceAndBytes)
{
    HeardEvent event;
    event.position = 48000 + 100;
    event.block = 7;
    event.bytes = { 0x90, 60, 100 };
    event.hasClock = true;
    event.clock.sampleCount = 48000;
    event.clock.sampleRate = 48000.0;
    event.clock.blockStartNanos = 2'000'000'000;
    event.clock.tempo = 120.0;
    event.clock.ppqPosition = 3.999; // its bar ends just before the event
    event.clock.timeSignature = 4u | 4u << 16;
    event.clock.hostSamplePosition = 1000;
    event.barStart = 0.0;
    event.clock.flags = clockHasPlayHead | clockPlaying | clockTempoKnown | clockPpqKnown | clockTimeSignatureKnown
                        | clockHostSampleKnown | clockBarStartKnown;

    const auto parsed = juce::JSON::parse (eventAsJson (event, 3));
    EXPECT_EQ (static_cast<juce::int64> (parsed["sample"]), 48100);
    EXPECT_EQ (static_cast<juce::int64> (parsed["nanos"]), 2'000'000'000 + 2'083'333);
    EXPECT_EQ (static_cast<juce::int64> (parsed["offset"]), 100);
    EXPECT_EQ (static_cast<juce::int64> (parsed["hostSample"]), 1100);
    EXPECT_EQ (static_cast<juce::int64> (parsed["bar"]), 2);
    EXPECT_NEAR (static_cast<double> (parsed["beat"]), 1.0 + 3.999 + 100.0 / 24000.0 - 4.0, 1e-9);
    EXPECT_EQ (static_cast<juce::int64> (parsed["lost"]), 3);
    EXPECT_EQ (juce::JSON::toString (parsed["bytes"], true), "[144, 60, 100]");
    EXPECT_EQ (parsed["event"].toString(), "Note on C3 Velocity 100 Channel 1");

    event.clock.flags = clockHasPlayHead;
    const auto bare = juce::JSON::parse (eventAsJson (event, 0));
    for (const auto* unknown : { "quarterNotes", "bar", "beat", "tempo", "hostSample" })
        EXPECT_TRUE (bare[unknown].isVoid()) << unknown;
    EXPECT_NE (eventAsText (event, 0).indexOf ("Note on C3"), -1);
}
