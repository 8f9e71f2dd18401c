#include "KeyferryReceiverProcessor.h"

#include "../editor/KeyferryReceiverEditor.h"
#include "../table/MidiBufferWriter.h"
#include "../table/RingReader.h"

namespace keyferry
{

namespace
{
// Every slot this plug-in holds carries this name; the number is only shown, never published.
const char* const publishedReceiverName = "Receiver";

// What the longest drain can add, with everything that waited; the merge with the host's events
// holds those too, and hosts send few per block.
constexpr std::size_t receivedMidiCapacity = maxTimedDrainBytes;
constexpr std::size_t mergedMidiCapacity = maxTimedDrainBytes + 2 * RingSize;

// How far ahead a timed message may be: what waits longer only fills the store.
constexpr double horizonSeconds = 60.0;

bool isStereo (const juce::AudioChannelSet& set)
{
    return set == juce::AudioChannelSet::stereo();
}
} // namespace

KeyferryReceiverProcessor::KeyferryReceiverProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    claimSlot();
}

KeyferryReceiverProcessor::~KeyferryReceiverProcessor()
{
    if (const auto index = slotIndex.load(); index >= 0)
        receiverTable.UnregisterReceiver (index);
}

void KeyferryReceiverProcessor::claimSlot()
{
    const auto index = receiverTable.RegisterReceiver (publishedReceiverName);

    if (char id[IdFieldSize]; index >= 0 && receiverTable.CopyClaimId (index, id))
        receiverClock.startClaim (index, id);

    // What waited belonged to the previous claim's samples.
    waiting.clear();

    slotIndex.store (index);
    setDisplayName (index >= 0 ? "Receiver " + juce::String (index + 1) : juce::String ("Disconnected"));
}

void KeyferryReceiverProcessor::setDisplayName (const juce::String& newName)
{
    const juce::SpinLock::ScopedLockType lock (displayNameLock);
    displayName = newName;
}

juce::String KeyferryReceiverProcessor::getDisplayName() const
{
    const juce::SpinLock::ScopedLockType lock (displayNameLock);
    return displayName;
}

const juce::String KeyferryReceiverProcessor::getName() const
{
    return "Keyferry Receiver";
}

void KeyferryReceiverProcessor::prepareToPlay (double sampleRate, int)
{
    preparedSampleRate = sampleRate;

    // Whatever rate a host reports, NaN and absurd ones included, the horizon stays a count.
    const auto horizon = preparedSampleRate * horizonSeconds;
    horizonSamples = horizon > 0.0 && horizon < 0x1p62 ? static_cast<std::uint64_t> (horizon) : 0;
    receivedMidi.ensureSize (receivedMidiCapacity);
    mergedMidi.ensureSize (mergedMidiCapacity);

    if (slotIndex.load() < 0)
        claimSlot();
}

void KeyferryReceiverProcessor::releaseResources()
{
    const auto index = slotIndex.load();

    if (index < 0)
        return;

    receiverClock.endClaim();
    receiverTable.UnregisterReceiver (index);
    slotIndex.store (-1);
}

void KeyferryReceiverProcessor::processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi)
{
    audio.clear();

    const auto index = slotIndex.load();

    if (index < 0)
        return;

    // The block's place in time, as close to its start as the slot allows.
    const auto blockStartNanos = monotonicNanos();

    const auto numSamples = audio.getNumSamples();
    const DrainBlock block { receiverClock.samplesUnderClaim(), numSamples,
                             horizonSamples };

    // A reset request silences the notes and cancels what waits for its time; what the ring
    // holds plays after it.
    if (receiverTable.TakeResetRequest (index))
    {
        addSilencingEvents (midi);
        waiting.clear();
    }

    receivedMidi.clear();
    DrainOutcome drained;

    const auto moved = receiverTable.ReadMidiInTime (index, receivedMidi, waiting, block, drained);

    if (! receivedMidi.isEmpty())
        midi::addEventsInBlock (midi, receivedMidi, numSamples, mergedMidi);

    if (moved)
        lastActivityMs.store (juce::Time::currentTimeMillis());

    receiverClock.publish (blockStartNanos, numSamples, preparedSampleRate, getPlayHead(), drained);
}

double KeyferryReceiverProcessor::getTailLengthSeconds() const { return 0.0; }
bool KeyferryReceiverProcessor::acceptsMidi() const { return true; }
bool KeyferryReceiverProcessor::producesMidi() const { return true; }
bool KeyferryReceiverProcessor::isMidiEffect() const { return true; }

juce::AudioProcessorEditor* KeyferryReceiverProcessor::createEditor() { return new KeyferryReceiverEditor (*this); }
bool KeyferryReceiverProcessor::hasEditor() const { return true; }

int KeyferryReceiverProcessor::getNumPrograms() { return 1; }
int KeyferryReceiverProcessor::getCurrentProgram() { return 0; }
void KeyferryReceiverProcessor::setCurrentProgram (int) {}
const juce::String KeyferryReceiverProcessor::getProgramName (int) { return {}; }
void KeyferryReceiverProcessor::changeProgramName (int, const juce::String&) {}

void KeyferryReceiverProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::MemoryOutputStream stream (destData, true);
    stream.writeString (getDisplayName());
}

void KeyferryReceiverProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    juce::MemoryInputStream stream (data, static_cast<size_t> (juce::jmax (0, sizeInBytes)), false);
    setDisplayName (stream.readString());
}

bool KeyferryReceiverProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    return isStereo (layouts.getMainOutputChannelSet()) && (in.isDisabled() || isStereo (in));
}

} // namespace keyferry

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new keyferry::KeyferryReceiverProcessor();
}
