#pragma once

#include <protocol/transmit/EventPublisher.h>
#include <protocol/transmit/TransmitterFile.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

namespace keyferry
{

// The transmitter plug-in's processor: a MIDI effect that claims one slot of transmitters.dat and
// publishes every MIDI event passing through it, on its exact sample of the claim's 64-bit count,
// with each block's clock, for listening programs (docs/TRANSMITTERS.md). The host's MIDI passes
// through unchanged; no audio passes.
//
// Threads: the host's control thread (normally the message thread) constructs, prepares,
// releases, saves, restores and destroys it; the audio thread runs processBlock; the editor reads
// it on the message thread. No lock is shared with the audio thread.
class KeyferryTransmitterProcessor final : public juce::AudioProcessor
{
public:
    // Control thread. Maps transmitters.dat and claims the lowest free slot.
    KeyferryTransmitterProcessor();

    // Control thread. Gives a held slot back.
    ~KeyferryTransmitterProcessor() override;

    const juce::String getName() const override;

    // Control thread. Claims a slot when none is held.
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;

    // Control thread. Gives the held slot back; the display name stays.
    void releaseResources() override;

    // Audio thread. Silences the audio and publishes the block's clock and MIDI events; the MIDI
    // stays as it came. At most MaxEntriesPerBlock entries per block; atomics only.
    void processBlock (juce::AudioBuffer<float>& audio, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;

    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;

    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;

    // Control thread. The state is the display name in UTF-8 and one zero byte.
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // Any thread. The held slot's index 0-8, or -1 while none is held.
    int getSlotIndex() const noexcept { return slotIndex.load(); }

    // Any thread except the audio thread. "Transmitter N" for the held slot; while none is held,
    // "Disconnected" or a restored name.
    juce::String getDisplayName() const;

    // Any thread. Events published under the current claim; the window flashes when it changes.
    std::uint64_t getEventsPublished() const noexcept { return publisher.eventsPublished(); }
    std::uint64_t getEventsDropped() const noexcept { return publisher.eventsDropped(); }

    // Control thread, before processing: moves the claim's sample count on as if that many
    // samples had been processed (long sessions, tried at once).
    void advanceSampleCount (std::uint64_t samples) noexcept { publisher.advanceCount (samples); }

    // Where transmitters.dat lives for the current user: next to receivers.dat.
    static juce::File getTransmitterFile();

private:
    void claimSlot();
    void releaseSlot();
    void setDisplayName (const juce::String& newName);

    TransmitterFile transmitters;
    TransmitterFile::OwnClaim claim;
    EventPublisher publisher;
    double preparedSampleRate = 0.0; // control thread, before processing starts

    // Written on the control thread only, read by the audio thread and the editor.
    std::atomic<int> slotIndex { -1 };

    // Never touched by the audio thread; the lock only keeps the editor's copy whole against a
    // host that restores state off the message thread.
    juce::String displayName;
    mutable juce::SpinLock displayNameLock;

    static_assert (std::atomic<int>::is_always_lock_free);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KeyferryTransmitterProcessor)
};

} // namespace keyferry
