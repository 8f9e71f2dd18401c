// The keyferry tool in a process of its own, sending into the plug-in loaded in our host.

#include "HostedReceiver.h"

namespace
{
class KeyferryTool : public HostedReceiver
{
protected:
    // Runs keyferry to completion; returns its exit code.
    juce::uint32 keyferryTool (const juce::StringArray& arguments)
    {
        juce::ChildProcess child;
        juce::StringArray command { KEYFERRY_TOOL };
        command.addArray (arguments);
        EXPECT_TRUE (child.start (command));
        output = child.readAllProcessOutput();
        EXPECT_TRUE (child.waitForProcessToFinish (30000));
        return child.getExitCode();
    }

    // Writes the notes into a file in the temporary home, at 96 ticks a quarter note (at the
    // default 120 bpm, 250 samples a tick at 48 kHz).
    juce::String writeMidiFile (const char* name, const juce::MidiMessageSequence& notes)
    {
        juce::MidiFile file;
        file.setTicksPerQuarterNote (96);
        file.addTrack (notes);
        const auto path = home.getFolder().getChildFile (name);
        juce::FileOutputStream stream (path);
        EXPECT_TRUE (stream.openedOk() && file.writeTo (stream));
        return path.getFullPathName();
    }

    juce::String output;
};
} // namespace

TEST_F (KeyferryTool, SendArrivesAtItsPositions)
{
    ASSERT_EQ (keyferryTool ({ "send", "1", "note-on", "1", "60", "100", "--at", "300", "cc", "2", "7", "90" }), 0u) << output;

    EXPECT_EQ (process(), (std::vector<Event> { { 0, note (60) }, { 300, { 0xb1, 7, 90 } } }));
}

TEST_F (KeyferryTool, PlayDeliversTheFileInOrderAndPanicFollows)
{
    juce::MidiMessageSequence notes;
    for (int i = 0; i < 8; ++i)
    {
        notes.addEvent (juce::MidiMessage::noteOn (1, 60 + i, (juce::uint8) 100), i * 24.0);
        notes.addEvent (juce::MidiMessage::noteOff (1, 60 + i), i * 24.0 + 12.0);
    }
    const auto path = writeMidiFile ("phrase.mid", notes); // a note every 0.125 s

    juce::ChildProcess player;
    ASSERT_TRUE (player.start (juce::StringArray { KEYFERRY_TOOL, "play", path, "1", "--quiet" }));

    // Blocks in real time-ish while the player runs, as a host would; each event placed on the
    // running sample count.
    std::vector<Event> received;
    int processed = 0;
    const auto processOne = [&]
    {
        for (auto& event : process())
            received.push_back ({ processed + event.position, event.bytes });
        processed += blockSize;
    };
    while (player.isRunning())
    {
        processOne();
        juce::Thread::sleep (5);
    }
    processOne();
    ASSERT_EQ (player.getExitCode(), 0u) << player.readAllProcessOutput();
    ASSERT_FALSE (received.empty());

    // On their exact samples: a note every 0.125 s, each 0.0625 s long, at 48 kHz.
    const auto first = received.front().position;
    std::vector<Event> expected;
    for (std::uint8_t i = 0; i < 8; ++i)
    {
        expected.push_back ({ first + i * 6000, note (static_cast<std::uint8_t> (60 + i)) });
        expected.push_back ({ first + i * 6000 + 3000, { 0x80, static_cast<std::uint8_t> (60 + i), 0 } });
    }
    EXPECT_EQ (received, expected);

    ASSERT_EQ (keyferryTool ({ "panic", "1" }), 0u) << output;
    EXPECT_EQ (process(), resetEvents());
}

// Two players and a plain sender in one receiver at once, each its own process: the players take
// turns in the ring under the slot's writer lock, and each one's notes land on their exact
// samples relative to its own first note; the sender's messages all arrive, in the order sent.
TEST_F (KeyferryTool, TwoPlayersAndASenderShareOneReceiver)
{
    struct Pattern
    {
        int channel;
        int firstKey;
        int notes;
        int spacing; // ticks from one note to the next
        int length;  // ticks a note lasts, shorter than the spacing
    };
    const Pattern patterns[] = { { 1, 60, 8, 24, 12 }, { 2, 72, 11, 17, 5 } };
    constexpr int samplesPerTick = 250;
    constexpr int plainMessages = 6;

    std::vector<std::unique_ptr<juce::ChildProcess>> players;
    for (const auto& pattern : patterns)
    {
        juce::MidiMessageSequence notes;
        for (int i = 0; i < pattern.notes; ++i)
        {
            notes.addEvent (juce::MidiMessage::noteOn (pattern.channel, pattern.firstKey + i, (juce::uint8) 100), i * pattern.spacing);
            notes.addEvent (juce::MidiMessage::noteOff (pattern.channel, pattern.firstKey + i), i * pattern.spacing + pattern.length);
        }
        const auto path = writeMidiFile (pattern.channel == 1 ? "first.mid" : "second.mid", notes);
        players.push_back (std::make_unique<juce::ChildProcess>());
        ASSERT_TRUE (players.back()->start (juce::StringArray { KEYFERRY_TOOL, "play", path, "1", "--quiet" }));
    }

    // The host's blocks in real time-ish while they run, each event placed on the running
    // sample count; one plain send at a time in between, each starting when the last has ended.
    std::vector<Event> received;
    int processed = 0;
    int sendsStarted = 0;
    juce::ChildProcess sender;
    const auto anyRunning = [&]
    {
        return players[0]->isRunning() || players[1]->isRunning() || sender.isRunning() || sendsStarted < plainMessages;
    };
    while (anyRunning())
    {
        for (auto& event : process())
            received.push_back ({ processed + event.position, event.bytes });
        processed += blockSize;

        if (! sender.isRunning() && sendsStarted < plainMessages)
        {
            if (sendsStarted > 0)
            {
                ASSERT_EQ (sender.getExitCode(), 0u) << sender.readAllProcessOutput();
            }
            ASSERT_TRUE (sender.start (juce::StringArray { KEYFERRY_TOOL, "send", "1", "cc", "3", "20", juce::String (sendsStarted) }));
            ++sendsStarted;
        }
        juce::Thread::sleep (5);
    }
    for (auto& event : process())
        received.push_back ({ processed + event.position, event.bytes });

    EXPECT_EQ (sender.getExitCode(), 0u) << sender.readAllProcessOutput();
    for (auto& player : players)
        ASSERT_EQ (player->getExitCode(), 0u) << player->readAllProcessOutput();

    // Apart by channel: each player's notes against its own first, then the plain messages.
    const auto onChannel = [&] (int channel)
    {
        std::vector<Event> events;
        for (const auto& event : received)
            if ((event.bytes[0] & 0x0f) == channel - 1)
                events.push_back (event);
        return events;
    };

    for (const auto& pattern : patterns)
    {
        SCOPED_TRACE ("channel " + std::to_string (pattern.channel));
        const auto events = onChannel (pattern.channel);
        ASSERT_FALSE (events.empty());
        const auto first = events.front().position;
        const auto status = static_cast<std::uint8_t> (pattern.channel - 1);

        std::vector<Event> expected;
        for (int i = 0; i < pattern.notes; ++i)
        {
            const auto key = static_cast<std::uint8_t> (pattern.firstKey + i);
            const auto on = first + i * pattern.spacing * samplesPerTick;
            expected.push_back ({ on, { static_cast<std::uint8_t> (0x90 | status), key, 100 } });
            expected.push_back ({ on + pattern.length * samplesPerTick, { static_cast<std::uint8_t> (0x80 | status), key, 0 } });
        }
        EXPECT_EQ (events, expected);
    }

    std::vector<Bytes> plain;
    for (const auto& event : onChannel (3))
        plain.push_back (event.bytes);
    std::vector<Bytes> sent;
    for (int i = 0; i < plainMessages; ++i)
        sent.push_back ({ 0xb2, 20, static_cast<std::uint8_t> (i) });
    EXPECT_EQ (plain, sent);
    EXPECT_EQ (received.size(), std::size_t (2 * (patterns[0].notes + patterns[1].notes) + plainMessages)) << "and nothing else";
}

TEST_F (KeyferryTool, ListShowsTheClaimedSlot)
{
    ASSERT_EQ (keyferryTool ({ "list", "--json" }), 0u) << output;
    const auto rows = juce::JSON::parse (output);
    ASSERT_TRUE (rows.isArray());
    EXPECT_TRUE ((bool) rows[0]["held"]);
    EXPECT_EQ (rows[0]["name"].toString(), "Receiver");
    EXPECT_EQ (rows[0]["id"].toString(), juce::String (peer.slot (0).id));
    EXPECT_FALSE ((bool) rows[1]["held"]);
}
