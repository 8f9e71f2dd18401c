/*
 * Runs a MIDI effect that claims a slot in the shared transmitter file and, while it holds one,
 * publishes each block's clock and MIDI events through an EventPublisher. The constructor opens
 * the file and claims a slot; releaseResources hands the slot back, and prepareToPlay claims again
 * when none is held. processBlock checks only slotIndex, which is -1 while nothing is held, before
 * publishing. Each claim carries a new identifier, and the saved state is only the display name.
 */
#include "KeyferryTransmitterProcessor.h"

#include "KeyferryTransmitterEditor.h"

#include <clock/PlayHeadReading.h>

#include <cstring>

namespace keyferry
{

namespace
{
// Every slot this plug-in holds carries this name; the number is only shown, never published.
const char* const publishedTransmitterName = "Transmitter";

bool isStereo (const juce::AudioChannelSet& set)
{
    return set == juce::AudioChannelSet::stereo();
}
} // namespace

KeyferryTransmitterProcessor::KeyferryTransmitterProcessor()
    : AudioProcessor (BusesProperties()
                          .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                          .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    const auto file = getTransmitterFile();
    // The file is opened only when its folder exists or could be made.
    if (file.getParentDirectory().createDirectory().wasOk())
        transmitters.open (file.getFullPathName().toStdString(), true);

    claimSlot();
}

KeyferryTransmitterProcessor::~KeyferryTransmitterProcessor()
{
    releaseSlot();
}

juce::File KeyferryTransmitterProcessor::getTransmitterFile()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile (TableFileRelativePath)
        .getSiblingFile (TransmitterFileName);
}

void KeyferryTransmitterProcessor::claimSlot()
{
    // The buffer is zero-filled and at most IdFieldSize - 1 bytes are copied in, so the id always
    // ends in a zero byte.
    char id[IdFieldSize] {};
    const auto uuid = juce::Uuid().toString();
    std::memcpy (id, uuid.toRawUTF8(), juce::jmin (static_cast<std::size_t> (uuid.getNumBytesAsUTF8()), IdFieldSize - 1));

    const auto index = transmitters.claim (id, publishedTransmitterName, claim);

    // The publisher starts only on a successful claim; a negative index means no slot was had.
    if (index >= 0)
        publisher.start (transmitters.shared()->slots[index], id);

    // Stored after the publisher has started, so processBlock never sees a held index while the
    // publisher is not yet running.
    slotIndex.store (index);
    // Slots count from 0 and names from 1, so index 0 shows as Transmitter 1.
    setDisplayName (index >= 0 ? "Transmitter " + juce::String (index + 1) : juce::String ("Disconnected"));
}

void KeyferryTransmitterProcessor::releaseSlot()
{
    if (slotIndex.load() < 0)
        return;

    // The publisher stops before the slot goes back, and the index drops to -1 last.
    publisher.stop();
    transmitters.release (claim);
    slotIndex.store (-1);
}

void KeyferryTransmitterProcessor::setDisplayName (const juce::String& newName)
{
    const juce::SpinLock::ScopedLockType lock (displayNameLock);
    displayName = newName;
}

juce::String KeyferryTransmitterProcessor::getDisplayName() const
{
    const juce::SpinLock::ScopedLockType lock (displayNameLock);
    return displayName;
}

const juce::String KeyferryTransmitterProcessor::getName() const
{
    return "Keyferry Transmitter";
}

void KeyferryTransmitterProcessor::prepareToPlay (double sampleRate, int)
{
    preparedSampleRate = sampleRate;

    // Takes a slot again after releaseResources gave the previous one back.
    if (slotIndex.load() < 0)
        claimSlot();
}

void KeyferryTransmitterProcessor::releaseResources()
{
    releaseSlot();
}

void KeyferryTransmitterProcessor::processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi)
{
    // The audio is silenced on every call, even when no slot is held.
    audio.clear();

    if (slotIndex.load() < 0)
        return;

    // The block's place in time, as close to its start as the slot allows.
    const auto blockStartNanos = monotonicNanos();
    const auto head = readPlayHead (getPlayHead());

    BlockClock clock;
    // barStartKnown travels as one more flag bit rather than as a field of its own.
    clock.flags = head.flags | (head.barStartKnown ? clockBarStartKnown : 0u);
    clock.blockStartNanos = blockStartNanos;
    clock.blockLength = static_cast<std::uint32_t> (juce::jmax (0, audio.getNumSamples()));
    clock.sampleRate = preparedSampleRate;
    clock.tempo = head.tempo;
    clock.ppqPosition = head.ppqPosition;
    clock.timeSignature = head.timeSignature;
    clock.hostSamplePosition = head.hostSamplePosition;

    // The order is beginBlock, one add per event in buffer order, then endBlock, so each block's
    // events are published between its two calls.
    publisher.beginBlock (clock, head.barStart);

    for (const auto metadata : midi)
        publisher.add (metadata.samplePosition, metadata.data, static_cast<std::size_t> (juce::jmax (0, metadata.numBytes)));

    publisher.endBlock();
}

double KeyferryTransmitterProcessor::getTailLengthSeconds() const { return 0.0; }
bool KeyferryTransmitterProcessor::acceptsMidi() const { return true; }
bool KeyferryTransmitterProcessor::producesMidi() const { return true; }
bool KeyferryTransmitterProcessor::isMidiEffect() const { return true; }

juce::AudioProcessorEditor* KeyferryTransmitterProcessor::createEditor() { return new KeyferryTransmitterEditor (*this); }
bool KeyferryTransmitterProcessor::hasEditor() const { return true; }

int KeyferryTransmitterProcessor::getNumPrograms() { return 1; }
int KeyferryTransmitterProcessor::getCurrentProgram() { return 0; }
void KeyferryTransmitterProcessor::setCurrentProgram (int) {}
const juce::String KeyferryTransmitterProcessor::getProgramName (int) { return {}; }
void KeyferryTransmitterProcessor::changeProgramName (int, const juce::String&) {}

void KeyferryTransmitterProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::MemoryOutputStream stream (destData, true);
    // writeString stores the text in UTF-8 followed by one zero byte.
    stream.writeString (getDisplayName());
}

void KeyferryTransmitterProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // A negative size is read as an empty block.
    juce::MemoryInputStream stream (data, static_cast<size_t> (juce::jmax (0, sizeInBytes)), false);
    // The name is always read, but it is applied only while no slot is held, so a held slot keeps
    // its Transmitter N.
    const auto restored = stream.readString();

    // Listeners find this instance by the slot it holds, whichever one the project was saved with.
    if (slotIndex.load() < 0)
        setDisplayName (restored);
}

bool KeyferryTransmitterProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto in = layouts.getMainInputChannelSet();
    // The output must be stereo; the input may be stereo or switched off.
    return isStereo (layouts.getMainOutputChannelSet()) && (in.isDisabled() || isStereo (in));
}

} // namespace keyferry

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new keyferry::KeyferryTransmitterProcessor();
}
