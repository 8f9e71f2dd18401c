// keyferry-host: a small headless VST3 host for the receiver and transmitter plug-ins.
//
//   keyferry-host check BUNDLE   load the bundle, show what it declares and the slot the
//                                instance claims, then destroy it and show the slot released
//   keyferry-host run BUNDLE [--block=N] [--rate=HZ] [--seconds=S] [--midi-in=FILE]
//                                run audio blocks in real time, feed a Standard MIDI File's
//                                events in on their samples, and print every MIDI event that
//                                comes out, with its block and sample offset

#include "PluginLoader.h"
#include "TableSnapshot.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <iostream>
#include <vector>
#include <thread>

using namespace keyferry::host;

namespace
{
juce::File tableFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile (keyferry::TableFileRelativePath);
}

juce::File transmitterFile()
{
    return tableFile().getSiblingFile (keyferry::TransmitterFileName);
}

// Both files the plug-ins claim slots in.
struct Snapshots
{
    TableSnapshot receivers, transmitters;

    static Snapshots read() { return { TableSnapshot::read (tableFile()), TableSnapshot::readTransmitters (transmitterFile()) }; }
};

// The slot that is held in 'after' under a claim that 'before' did not show, or -1. A slot held
// in both counts too when its identifier changed: the claim freed a dead holder's slot first.
int newlyHeldSlot (const TableSnapshot& before, const TableSnapshot& after)
{
    for (int i = 0; i < keyferry::NumSlots; ++i)
    {
        const auto& was = before.slots[(size_t) i];
        const auto& is = after.slots[(size_t) i];
        if (is.active && ! (before.valid && was.active && was.id == is.id))
            return i;
    }
    return -1;
}

// What an instance claimed: a receiver's slot or a transmitter's.
struct Claim
{
    int slot = -1;
    juce::String kind; // "receiver" or "transmitter"
    juce::File file;

    juce::String title() const { return kind.substring (0, 1).toUpperCase() + kind.substring (1); }
    TableSnapshot read() const { return kind == "receiver" ? TableSnapshot::read (file) : TableSnapshot::readTransmitters (file); }
};

Claim newClaim (const Snapshots& before, const Snapshots& after)
{
    if (const auto slot = newlyHeldSlot (before.receivers, after.receivers); slot >= 0)
        return { slot, "receiver", tableFile() };
    if (const auto slot = newlyHeldSlot (before.transmitters, after.transmitters); slot >= 0)
        return { slot, "transmitter", transmitterFile() };
    return {};
}

int check (const juce::File& bundle)
{
    PluginLoader loader;
    juce::String error;
    const auto before = Snapshots::read();
    auto instance = loader.load (bundle, 48000.0, 512, error);

    if (instance == nullptr)
    {
        std::cerr << "keyferry-host: cannot load " << bundle.getFullPathName() << ": " << error << "\n";
        return 1;
    }

    const auto description = instance->getPluginDescription();
    std::cout << "loaded   " << description.name << " " << description.version << " by "
              << description.manufacturerName << " (" << description.pluginFormatName << ", "
              << description.category << ")\n";

    const auto claim = newClaim (before, Snapshots::read());
    const auto slot = claim.slot;

    if (slot < 0)
    {
        std::cerr << "keyferry-host: the instance claimed no slot in " << tableFile().getFullPathName() << " or "
                  << transmitterFile().getFullPathName() << "\n";
        return 1;
    }

    const auto claimed = claim.read().slots[(size_t) slot];
    std::cout << "claimed  slot " << slot << " (" << claim.title() << " " << slot + 1 << "), id " << claimed.id
              << ", name \"" << claimed.name << "\"\n";

    instance.reset();

    const auto released = claim.read();
    if (released.slots[(size_t) slot].active)
    {
        std::cerr << "keyferry-host: slot " << slot << " is still held after the instance was destroyed\n";
        return 1;
    }

    std::cout << "released slot " << slot << "; table " << claim.file.getFullPathName() << "\n";
    return 0;
}

std::atomic<bool> stopRequested { false };

extern "C" void onStop (int)
{
    stopRequested.store (true);
}

// A host that is not ideal, on request.
struct RunOptions
{
    int blockSize = 512;
    double sampleRate = 48000.0;
    double seconds = 0.0;          // 0: until stopped
    double clockDrift = 0.0;       // the sample clock runs this fraction faster than the wall clock
    bool varyBlocks = false;       // each block from 1 to blockSize samples
    double tempo = 0.0;            // > 0: a transport that plays at this tempo, in 4/4, from 0
    double stopTransportAfter = 0.0; // > 0: the transport stops after this many seconds
    juce::File midiIn;             // a Standard MIDI File fed into the plug-in, from sample 0
};

// The events of a Standard MIDI File, every track merged, on their samples at the given rate
// (by the file's own tempo map); meta events left out. False when the file cannot be read.
bool readMidiIn (const juce::File& file, double sampleRate, std::vector<std::pair<juce::int64, juce::MidiMessage>>& events)
{
    juce::FileInputStream stream (file);
    juce::MidiFile midiFile;
    if (! stream.openedOk() || ! midiFile.readFrom (stream))
        return false;

    midiFile.convertTimestampTicksToSeconds();
    for (int track = 0; track < midiFile.getNumTracks(); ++track)
        for (const auto* holder : *midiFile.getTrack (track))
            if (! holder->message.isMetaEvent())
                events.emplace_back (static_cast<juce::int64> (std::llround (holder->message.getTimeStamp() * sampleRate)), holder->message);

    std::stable_sort (events.begin(), events.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });
    return true;
}

// The transport the options ask for, at the position of the block being processed.
class Transport final : public juce::AudioPlayHead
{
public:
    Transport (const RunOptions& runOptions) : options (runOptions) {}

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (options.tempo <= 0.0)
            return {};

        const auto seconds = static_cast<double> (samplePosition) / options.sampleRate;
        PositionInfo info;
        info.setIsPlaying (options.stopTransportAfter <= 0.0 || seconds < options.stopTransportAfter);
        info.setBpm (options.tempo);
        info.setTimeSignature (TimeSignature { 4, 4 });
        info.setTimeInSamples (samplePosition);
        info.setTimeInSeconds (seconds);
        info.setPpqPosition (seconds * options.tempo / 60.0);
        return info;
    }

    juce::int64 samplePosition = 0;

private:
    const RunOptions& options;
};

int run (const juce::File& bundle, const RunOptions& options)
{
    const auto blockSize = options.blockSize;
    const auto sampleRate = options.sampleRate;

    std::vector<std::pair<juce::int64, juce::MidiMessage>> midiIn;
    if (options.midiIn != juce::File() && ! readMidiIn (options.midiIn, sampleRate, midiIn))
    {
        std::cerr << "keyferry-host: cannot read " << options.midiIn.getFullPathName() << " as a Standard MIDI File\n";
        return 1;
    }

    PluginLoader loader;
    juce::String error;
    const auto before = Snapshots::read();
    auto instance = loader.load (bundle, sampleRate, blockSize, error);

    if (instance == nullptr)
    {
        std::cerr << "keyferry-host: cannot load " << bundle.getFullPathName() << ": " << error << "\n";
        return 1;
    }

    Transport transport (options);
    instance->setPlayHead (&transport);
    instance->prepareToPlay (sampleRate, blockSize);
    const auto claim = newClaim (before, Snapshots::read());
    const auto slot = claim.slot;

    if (slot < 0)
    {
        std::cerr << "keyferry-host: the instance holds no slot (all nine taken?)\n";
        return 1;
    }

    std::signal (SIGINT, onStop);
    std::signal (SIGTERM, onStop);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();

    // The moment sample 0 is due, on the monotonic clock, for measuring where events land.
    std::cout << "ready: " << claim.kind << " " << slot + 1 << ", " << blockSize << (options.varyBlocks ? " samples per block at most" : " samples per block")
              << " at " << sampleRate << " Hz, sample 0 at "
              << std::chrono::duration_cast<std::chrono::nanoseconds> (start.time_since_epoch()).count() << " ns\n"
              << "    block  sample   time (s)  since first  event\n"
              << std::flush;

    const auto totalSamples = options.seconds > 0.0 ? static_cast<juce::int64> (options.seconds * sampleRate) : -1;
    juce::Random random (1);
    juce::MidiBuffer midi;
    long events = 0, block = 0;
    juce::int64 position = 0; // samples processed
    std::size_t nextMidiIn = 0;
    double firstEventTime = -1.0;
    Clock::duration wokeLate {};

    for (; ! stopRequested.load() && (totalSamples < 0 || position < totalSamples); ++block)
    {
        // Block k starts when its first sample is due on the host's own clock, which runs
        // 'clockDrift' faster than the wall clock.
        const auto due = std::chrono::duration<double> (static_cast<double> (position) / sampleRate / (1.0 + options.clockDrift));
        const auto dueAt = start + std::chrono::duration_cast<Clock::duration> (due);
        std::this_thread::sleep_until (dueAt);
        wokeLate += Clock::now() - dueAt; // the block's clock is stamped now, not when it was due

        const auto length = options.varyBlocks ? 1 + random.nextInt (blockSize) : blockSize;
        juce::AudioBuffer<float> audio (2, length);
        audio.clear();
        midi.clear();
        for (; nextMidiIn < midiIn.size() && midiIn[nextMidiIn].first < position + length; ++nextMidiIn)
            midi.addEvent (midiIn[nextMidiIn].second, static_cast<int> (juce::jmax (juce::int64 (0), midiIn[nextMidiIn].first - position)));
        transport.samplePosition = position;
        instance->processBlock (audio, midi);

        for (const auto metadata : midi)
        {
            // The time since the first event lines up with the times in the sender's file.
            const auto time = static_cast<double> (position + metadata.samplePosition) / sampleRate;
            if (firstEventTime < 0.0)
                firstEventTime = time;

            std::cout << juce::String (block).paddedLeft (' ', 9) << juce::String (metadata.samplePosition).paddedLeft (' ', 8)
                      << juce::String (time, 6).paddedLeft (' ', 11) << juce::String (time - firstEventTime, 6).paddedLeft (' ', 13)
                      << "  " << metadata.getMessage().getDescription() << "\n";
            ++events;
        }

        if (! midi.isEmpty())
            std::cout << std::flush;

        position += length;
    }

    instance->releaseResources();
    instance->setPlayHead (nullptr);
    const auto meanWokeLate = std::chrono::duration<double, std::micro> (wokeLate).count() / static_cast<double> (std::max (block, 1L));
    std::cout << "stopped after " << block << " blocks, " << events << " events out; woke " << juce::String (meanWokeLate, 1)
              << " us after a block was due on average\n";
    return 0;
}

int usage()
{
    std::cerr << "usage: keyferry-host check BUNDLE\n"
                 "       keyferry-host run BUNDLE [--block=N] [--rate=HZ] [--seconds=S] [--clock-drift=PERCENT]\n"
                 "                                [--vary-blocks] [--tempo=BPM] [--stop-transport-after=S] [--midi-in=FILE]\n";
    return 2;
}
} // namespace

int main (int argc, char* argv[])
{
    const juce::ScopedJuceInitialiser_GUI juce;

    if (argc == 3 && juce::String (argv[1]) == "check")
        return check (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]));

    if (argc >= 3 && juce::String (argv[1]) == "run")
    {
        const juce::ArgumentList arguments (argv[0], juce::StringArray (argv + 3, argc - 3));
        const auto option = [&] (const char* name, double fallback)
        { return arguments.containsOption (name) ? arguments.getValueForOption (name).getDoubleValue() : fallback; };

        RunOptions options;
        const auto block = option ("--block", 512);
        options.blockSize = std::isfinite (block) && block >= 1.0 && block <= 65536.0 ? static_cast<int> (block) : 0;
        options.sampleRate = option ("--rate", 48000);
        options.seconds = option ("--seconds", 0);
        options.clockDrift = option ("--clock-drift", 0) / 100.0;
        options.varyBlocks = arguments.containsOption ("--vary-blocks");
        options.tempo = option ("--tempo", 0);
        options.stopTransportAfter = option ("--stop-transport-after", 0);
        if (arguments.containsOption ("--midi-in"))
            options.midiIn = juce::File::getCurrentWorkingDirectory().getChildFile (arguments.getValueForOption ("--midi-in"));

        // Every number must be one: NaN passes no comparison, so it is refused first.
        const auto finite = std::isfinite (options.sampleRate) && std::isfinite (options.seconds) && std::isfinite (options.clockDrift)
                            && std::isfinite (options.tempo) && std::isfinite (options.stopTransportAfter);
        if (! finite || options.blockSize < 1 || options.blockSize > 65536 || options.sampleRate < 1000 || options.sampleRate > 768000
            || std::abs (options.clockDrift) >= 0.5 || options.tempo < 0.0 || options.seconds < 0.0 || options.stopTransportAfter < 0.0)
            return usage();

        return run (juce::File::getCurrentWorkingDirectory().getChildFile (argv[2]), options);
    }

    return usage();
}
