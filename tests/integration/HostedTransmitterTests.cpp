// The transmitter's bundle loaded through the framework's VST3 hosting, in-process and in
// keyferry-host: the host's MIDI passes through unchanged, and a listener hears every event on
// its exact sample of the transmitter's count, with its block's clock.

#include "HostedReceiver.h"

#include "../support/ContenderProcess.h"

#include <sender/TransmitterListener.h>

#include <csignal>
#include <chrono>

using namespace keyferry;
using namespace keyferry::host;

namespace
{
juce::File transmitterBundle() { return juce::File (KEYFERRY_TRANSMITTER_BUNDLE); }

// Fixture that loads and prepares the transmitter bundle, then attaches a listener to transmitter
// index 0 with claimStart, so events published from the first block onward are heard.
class HostedTransmitter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        juce::String error;
        plugin = loader.load (transmitterBundle(), 48000.0, blockSize, error);
        ASSERT_NE (plugin, nullptr) << error;
        plugin->prepareToPlay (48000.0, blockSize);
        ASSERT_EQ (listener.open(), ListenResult::ok);
        ASSERT_EQ (listener.attach (0, TransmitterListener::StartAt::claimStart), ListenResult::ok);
    }

    void TearDown() override
    {
        if (plugin != nullptr)
            plugin->releaseResources();
    }

    // One block; what comes out.
    std::vector<Event> process (int numSamples, const juce::MidiBuffer& in)
    {
        juce::AudioBuffer<float> audio (2, numSamples);
        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::fill (audio.getWritePointer (channel), 0.5f, numSamples);
        juce::MidiBuffer midi (in);
        plugin->processBlock (audio, midi);
        EXPECT_EQ (audio.getMagnitude (0, numSamples), 0.0f);
        return eventsOf (midi);
    }

    TemporaryHome home;
    PluginLoader loader;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    TransmitterListener listener;
};

// Adds each event's raw bytes, so a sysex goes into the host buffer exactly as built.
juce::MidiBuffer bufferOf (const std::vector<Event>& events)
{
    juce::MidiBuffer buffer;
    for (const auto& event : events)
        buffer.addEvent (event.bytes.data(), static_cast<int> (event.bytes.size()), event.position);
    return buffer;
}

// A system-exclusive message of the given total size. For example, sysex (50) is F0, then 48 bytes
// of 0x11, then F7.
Bytes sysex (std::size_t size)
{
    Bytes bytes (size, 0x11);
    bytes.front() = 0xf0;
    bytes.back() = 0xf7;
    return bytes;
}
} // namespace

TEST_F (HostedTransmitter, PassesMidiThroughAndPublishesEachEventOnItsSample)
{
    EXPECT_EQ (plugin->getName(), "Keyferry Transmitter");

    // Three blocks: a 512-sample block with events on its first, middle and last sample, one of
    // them a 50-byte sysex; an empty 512-sample block; and a 300-sample block.
    const std::vector<std::vector<Event>> blocks {
        { { 0, note (60) }, { 100, { 0xb0, 7, 99 } }, { 511, sysex (50) } },
        {},
        { { 299, { 0x80, 60, 0 } } },
    };
    const int lengths[] = { blockSize, blockSize, 300 };

    std::uint64_t start = 0;
    std::vector<std::pair<std::uint64_t, Bytes>> expected;
    // Each event's expected position is its offset plus the lengths of all earlier blocks. The
    // note-off at 299 in the third block is expected at 512 + 512 + 299 = 1323.
    for (std::size_t b = 0; b < blocks.size(); ++b)
    {
        EXPECT_EQ (process (lengths[b], bufferOf (blocks[b])), blocks[b]) << "the host's MIDI passes unchanged";
        for (const auto& event : blocks[b])
            expected.emplace_back (start + static_cast<std::uint64_t> (event.position), event.bytes);
        start += static_cast<std::uint64_t> (lengths[b]);
    }

    Heard heard;
    ASSERT_EQ (listener.poll (heard), ListenResult::ok);
    EXPECT_EQ (heard.lost, 0u);
    ASSERT_EQ (heard.events.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k)
    {
        SCOPED_TRACE (k);
        EXPECT_EQ (heard.events[k].position, expected[k].first);
        EXPECT_EQ (heard.events[k].bytes, expected[k].second);
        ASSERT_TRUE (heard.events[k].hasClock);
        EXPECT_EQ (heard.events[k].clock.sampleRate, 48000.0);
        // The clock carries the start of the event's block, so sampleCount plus the offset within
        // the block gives back the absolute position.
        EXPECT_EQ (heard.events[k].clock.sampleCount + heard.events[k].offsetInBlock(), expected[k].first);
    }
    // The last event heard came from the 300-sample block, and its clock says so.
    EXPECT_EQ (heard.events.back().clock.blockLength, 300u);

    BlockClock latest;
    double barStart = 0.0;
    ASSERT_TRUE (listener.latestClock (latest, barStart));
    // The latest clock is the third block's, which starts at 2 × 512 = 1024.
    EXPECT_EQ (latest.sampleCount, 2u * blockSize);
}

// The transmitter claims transmitter 1 beside a receiver's receiver 1, each in its own file, and
// gives its slot back when released.
TEST_F (HostedTransmitter, ClaimsASlotOfItsOwnBesideAReceiverAndGivesItBack)
{
    juce::String error;
    auto receiver = loader.load (bundle(), 48000.0, blockSize, error);
    ASSERT_NE (receiver, nullptr) << error;
    receiver->prepareToPlay (48000.0, blockSize);

    SenderTable peers;
    ASSERT_EQ (peers.open(), SendResult::ok);
    // Receivers and transmitters are counted separately: each takes index 0 in its own table.
    EXPECT_TRUE (peers.slots()[0].held);
    EXPECT_FALSE (peers.slots()[1].held);
    EXPECT_TRUE (listener.transmitters()[0].held);
    EXPECT_FALSE (listener.transmitters()[1].held);

    plugin->releaseResources();
    EXPECT_FALSE (listener.transmitters()[0].held);
    Heard heard;
    // After the release, the listener's next poll reports that its transmitter changed instead of
    // returning events.
    EXPECT_EQ (listener.poll (heard), ListenResult::transmitterChanged);
    EXPECT_TRUE (peers.slots()[0].held) << "the receiver keeps its slot";
    receiver->releaseResources();
}

// keyferry-host plays a Standard MIDI File into the transmitter in real time; a listener in
// another process hears each of its events on the sample the file puts it on.
TEST (HostedTransmitterInKeyferryHost, AListenerHearsAFilesEventsOnTheirSamples)
{
    const TemporaryHome home;
    constexpr double rate = 48000.0;
    // Only events that fall before sample 96000, the first two seconds at 48 kHz, are checked.
    constexpr juce::int64 checkedSamples = 2 * 48000; // the first two seconds of the phrase

    juce::FileInputStream stream (juce::File (KEYFERRY_DEMO_PHRASE));
    juce::MidiFile phrase;
    ASSERT_TRUE (stream.openedOk() && phrase.readFrom (stream));
    phrase.convertTimestampTicksToSeconds();
    std::vector<std::pair<std::uint64_t, Bytes>> expected;
    for (int track = 0; track < phrase.getNumTracks(); ++track)
        for (const auto* holder : *phrase.getTrack (track))
            if (const auto& m = holder->message; ! m.isMetaEvent() && std::llround (m.getTimeStamp() * rate) < checkedSamples)
                expected.emplace_back (static_cast<std::uint64_t> (std::llround (m.getTimeStamp() * rate)),
                                       Bytes (m.getRawData(), m.getRawData() + m.getRawDataSize()));
    // A stable sort orders the events of all tracks by sample and keeps their read order where
    // several fall on the same sample.
    std::stable_sort (expected.begin(), expected.end(), [] (auto& a, auto& b) { return a.first < b.first; });
    // The window must hold more than 4 events for the check to mean anything.
    ASSERT_GT (expected.size(), 4u);

    auto host = spawnContender ({ KEYFERRY_HOST, "run", KEYFERRY_TRANSMITTER_BUNDLE, "--seconds=60", "--block=256",
                                  "--midi-in=" KEYFERRY_DEMO_PHRASE });
    int number = -1;
    ASSERT_NE (host.fromChild, nullptr);
    ASSERT_EQ (std::fscanf (host.fromChild, "ready: transmitter %d", &number), 1);
    EXPECT_EQ (number, 1);

    TransmitterListener listener;
    ASSERT_EQ (listener.open(), ListenResult::ok);
    ASSERT_EQ (listener.attach (0, TransmitterListener::StartAt::claimStart), ListenResult::ok);

    std::vector<HeardEvent> events;
    std::uint64_t lost = 0;
    // Gives up after 50 s, which is inside the host's 60-second run; each wait lasts at most 1 s.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (50);
    while (events.size() < expected.size() && std::chrono::steady_clock::now() < giveUp)
    {
        Heard heard;
        ASSERT_EQ (listener.waitFor (std::chrono::seconds (1), heard), ListenResult::ok);
        lost += heard.lost;
        events.insert (events.end(), heard.events.begin(), heard.events.end());
    }
    ::kill (host.pid, SIGKILL);
    ::waitpid (host.pid, nullptr, 0);
    ::close (host.toChild);
    std::fclose (host.fromChild);

    EXPECT_EQ (lost, 0u);
    // Events past the checked window may also arrive; only the first expected.size() events are
    // compared.
    ASSERT_GE (events.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k)
    {
        SCOPED_TRACE (k);
        EXPECT_EQ (events[k].position, expected[k].first);
        EXPECT_EQ (events[k].bytes, expected[k].second);
        EXPECT_TRUE (events[k].hasClock);
        // The host was started with --block=256.
        EXPECT_EQ (events[k].clock.blockLength, 256u);
    }
}

// `keyferry listen --json` in a process of its own, on a transmitter in keyferry-host: one JSON
// object per event with the sample the file puts it on, and a summary on Ctrl-C; started before
// the transmitter with --wait, and ended by the transmitter going away on its own.
TEST (HostedTransmitterInKeyferryHost, KeyferryListenPrintsEachEventOnItsSampleAndASummary)
{
    const TemporaryHome home;
    juce::MidiMessageSequence notes;
    for (int i = 0; i < 6; ++i)
    {
        // Six notes 24 ticks apart, starting at tick 48, each ended 7 ticks after it starts.
        notes.addEvent (juce::MidiMessage::noteOn (1, 60 + i, (juce::uint8) 100), 48.0 + i * 24.0);
        notes.addEvent (juce::MidiMessage::noteOff (1, 60 + i), 48.0 + i * 24.0 + 7.0);
    }
    juce::MidiFile file;
    // At 120 bpm a quarter note is 0.5 s, which is 24000 samples at 48 kHz; divided by 96 ticks,
    // that is 250 samples per tick.
    file.setTicksPerQuarterNote (96); // at 120 bpm, 250 samples a tick
    file.addTrack (notes);
    const auto path = home.getFolder().getChildFile ("notes.mid");
    {
        juce::FileOutputStream stream (path);
        ASSERT_TRUE (stream.openedOk() && file.writeTo (stream));
    }
    // Sorting puts the events in time order, the order the tool's lines are compared in. Because
    // each off comes 7 ticks after its on and notes start 24 ticks apart, they alternate on, off,
    // on, off.
    notes.sort();

    for (const bool interruptIt : { true, false })
    {
        SCOPED_TRACE (interruptIt ? "ended by Ctrl-C" : "ended by the transmitter");
        // The tool starts before the host and waits with --wait until transmitter 1 appears.
        auto tool = spawnContender ({ KEYFERRY_TOOL, "listen", "1", "--json", "--from-start", "--wait" });
        ASSERT_NE (tool.fromChild, nullptr);
        const auto midiIn = "--midi-in=" + path.getFullPathName().toStdString();
        // When interrupting, the host runs for 60 s and SIGINT ends the tool. Otherwise the host
        // stops by itself after 2 s, and that is expected to end the tool.
        auto host = spawnContender ({ KEYFERRY_HOST, "run", KEYFERRY_TRANSMITTER_BUNDLE, interruptIt ? "--seconds=60" : "--seconds=2",
                                      "--block=256", "--tempo=120", midiIn.c_str() });
        ASSERT_NE (host.fromChild, nullptr);

        std::vector<juce::var> lines;
        char line[4096];
        // Reads one JSON line per event until all 12 have arrived or the tool's output closes.
        while (lines.size() < static_cast<std::size_t> (notes.getNumEvents()) && std::fgets (line, sizeof (line), tool.fromChild) != nullptr)
            lines.push_back (juce::JSON::parse (juce::String (line)));

        if (interruptIt)
            ::kill (tool.pid, SIGINT);
        // Reads the rest of the output until it closes, which is expected to hold only the summary
        // line.
        while (std::fgets (line, sizeof (line), tool.fromChild) != nullptr)
            lines.push_back (juce::JSON::parse (juce::String (line)));
        int status = 0;
        ::waitpid (tool.pid, &status, 0);
        ::kill (host.pid, SIGKILL);
        ::waitpid (host.pid, nullptr, 0);
        // Closes both children's pipes after both have been reaped.
        for (auto* each : { &tool, &host })
        {
            ::close (each->toChild);
            std::fclose (each->fromChild);
        }

        // Expects 12 event lines plus one summary line.
        ASSERT_EQ (lines.size(), static_cast<std::size_t> (notes.getNumEvents()) + 1);
        for (int k = 0; k < notes.getNumEvents(); ++k)
        {
            const auto& message = notes.getEventPointer (k)->message;
            const auto& event = lines[(std::size_t) k];
            // Tick times become samples at 250 per tick, so the off at tick 55 is expected at
            // sample 13750.
            EXPECT_EQ (static_cast<juce::int64> (event["sample"]), std::llround (message.getTimeStamp() * 250.0)) << k;
            EXPECT_EQ (juce::JSON::toString (event["bytes"], true),
                       juce::JSON::toString (juce::Array<juce::var> { message.getRawData()[0], message.getRawData()[1], message.getRawData()[2] }, true))
                << k;
            // quarterNotes is ticks divided by 96, so tick 72 is 0.75.
            EXPECT_DOUBLE_EQ (static_cast<double> (event["quarterNotes"]), message.getTimeStamp() / 96.0) << k;
            EXPECT_EQ (static_cast<double> (event["tempo"]), 120.0);
            EXPECT_EQ (static_cast<juce::int64> (event["lost"]), 0);
        }
        const auto& summary = lines.back();
        EXPECT_TRUE (static_cast<bool> (summary["summary"]));
        EXPECT_EQ (static_cast<juce::int64> (summary["events"]), notes.getNumEvents());
        EXPECT_EQ (static_cast<juce::int64> (summary["lost"]), 0);
        EXPECT_EQ (summary["ended"].toString(), interruptIt ? "interrupted" : "gone");
        ASSERT_TRUE (WIFEXITED (status));
        // An interrupted tool exits with 130, the usual 128 plus SIGINT's 2; one ended by the
        // transmitter going away exits with 0.
        EXPECT_EQ (WEXITSTATUS (status), interruptIt ? 130 : 0);
    }
}
