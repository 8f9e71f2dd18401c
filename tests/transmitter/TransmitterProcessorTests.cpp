// The transmitter's processor in-process: its slots and names, its state, a host that loads more
// instances than there are slots, a block that does not allocate however much MIDI comes through,
// and its window, painted and written into the build folder for people to look at.
//
// This binary counts every heap allocation of the calling thread (support/AllocationCounter).

#include "../support/AllocationCounter.h"
#include "../support/TemporaryHome.h"

#include <sender/TransmitterListener.h>
#include <transmitter/KeyferryTransmitterEditor.h>
#include <transmitter/KeyferryTransmitterProcessor.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

using namespace keyferry;

namespace
{
// A play head that gives everything a host can give.
class FullPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (120.0);
        info.setTimeSignature (TimeSignature { 3, 4 });
        info.setTimeInSamples (480000);
        info.setPpqPosition (10.5);
        info.setPpqPositionOfLastBarStart (9.0);
        return info;
    }
};

void runBlock (KeyferryTransmitterProcessor& processor, juce::MidiBuffer& midi, int numSamples = 512)
{
    juce::AudioBuffer<float> audio (2, numSamples);
    processor.processBlock (audio, midi);
}

juce::Image painted (juce::Component& editor)
{
    juce::Image image (juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true, juce::SoftwareImageType());
    juce::Graphics g (image);
    editor.paintEntireComponent (g, false);
    return image;
}
} // namespace

TEST (TransmitterProcessor, NamesItsSlotsKeepsItsStateAndGivesSlotsBack)
{
    const TemporaryHome home;
    KeyferryTransmitterProcessor first, second;
    EXPECT_EQ (first.getSlotIndex(), 0);
    EXPECT_EQ (second.getSlotIndex(), 1);
    EXPECT_EQ (second.getDisplayName(), "Transmitter 2");

    juce::MemoryBlock state;
    second.getStateInformation (state);
    first.setStateInformation (state.getData(), static_cast<int> (state.getSize()));
    EXPECT_EQ (first.getDisplayName(), "Transmitter 1"); // the slot it holds, not the one saved

    first.releaseResources();
    EXPECT_EQ (first.getSlotIndex(), -1);
    TransmitterListener listener;
    ASSERT_EQ (listener.open(), ListenResult::ok);
    EXPECT_FALSE (listener.transmitters()[0].held);
    first.prepareToPlay (48000.0, 512);
    EXPECT_EQ (first.getSlotIndex(), 0);
    EXPECT_EQ (first.getDisplayName(), "Transmitter 1");
}

// A project saved while the instance held transmitter 2, reopened where it gets slot 0: the
// window shows the number listeners must use; the saved name only while it holds none.
TEST (TransmitterProcessor, ShowsTheHeldSlotsNumberWhateverTheProjectSaved)
{
    const TemporaryHome home;
    juce::MemoryBlock saved;
    {
        KeyferryTransmitterProcessor other, earlier;
        ASSERT_EQ (earlier.getSlotIndex(), 1);
        earlier.getStateInformation (saved);
    }

    KeyferryTransmitterProcessor reopened;
    reopened.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    reopened.prepareToPlay (48000.0, 512);
    ASSERT_EQ (reopened.getSlotIndex(), 0);
    EXPECT_EQ (reopened.getDisplayName(), "Transmitter 1");

    reopened.releaseResources();
    reopened.setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    EXPECT_EQ (reopened.getDisplayName(), "Transmitter 2");
    reopened.prepareToPlay (48000.0, 512);
    EXPECT_EQ (reopened.getDisplayName(), "Transmitter 1");
}

// The tenth instance finds every slot held: it passes the MIDI through and publishes nothing.
TEST (TransmitterProcessor, AnInstanceWithoutASlotPassesMidiThrough)
{
    const TemporaryHome home;
    std::vector<std::unique_ptr<KeyferryTransmitterProcessor>> instances;
    for (int k = 0; k < NumTransmitterSlots + 1; ++k)
        instances.push_back (std::make_unique<KeyferryTransmitterProcessor>());

    auto& last = *instances.back();
    EXPECT_EQ (last.getSlotIndex(), -1);
    EXPECT_EQ (last.getDisplayName(), "Disconnected");
    last.prepareToPlay (48000.0, 512);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 7);
    runBlock (last, midi);
    EXPECT_EQ (midi.getNumEvents(), 1);
    EXPECT_EQ (last.getEventsPublished(), 0u);
}

// Once warmed up, a block allocates nothing, with a full play head, more events than a block may
// publish and system exclusive messages of every length among them; and the listener hears the
// play head's words in the block's clock.
TEST (TransmitterProcessor, ABlockDoesNotAllocateAndPublishesThePlayHead)
{
    const TemporaryHome home;
    KeyferryTransmitterProcessor processor;
    FullPlayHead playHead;
    processor.setPlayHead (&playHead);
    processor.prepareToPlay (48000.0, 512);

    juce::MidiBuffer midi;
    std::vector<std::uint8_t> sysex (5000, 0x22);
    sysex.front() = 0xf0;
    sysex.back() = 0xf7;
    for (int k = 0; k < 300; ++k)
        midi.addEvent (juce::MidiMessage::noteOn (1, k % 128, 0.5f), k);
    for (const auto size : { 40, 4096, 5000 })
    {
        sysex[static_cast<std::size_t> (size) - 1] = 0xf7;
        midi.addEvent (sysex.data(), size, 400);
    }
    runBlock (processor, midi);

    juce::AudioBuffer<float> audio (2, 512);
    {
        const AllocationCounter counter;
        for (int block = 0; block < 100; ++block)
            processor.processBlock (audio, midi);
    }
    EXPECT_EQ (allocations.load(), 0);
    EXPECT_EQ (midi.getNumEvents(), 303);
    EXPECT_GT (processor.getEventsDropped(), 0u);

    TransmitterListener listener;
    ASSERT_EQ (listener.open(), ListenResult::ok);
    ASSERT_EQ (listener.attach (0), ListenResult::ok);
    BlockClock clock;
    double barStart = 0.0;
    ASSERT_TRUE (listener.latestClock (clock, barStart));
    EXPECT_EQ (clock.flags, clockHasPlayHead | clockPlaying | clockTempoKnown | clockPpqKnown | clockTimeSignatureKnown
                                | clockHostSampleKnown | clockBarStartKnown);
    EXPECT_EQ (clock.tempo, 120.0);
    EXPECT_EQ (clock.ppqPosition, 10.5);
    EXPECT_EQ (barStart, 9.0);
    EXPECT_EQ (clock.timeSignature, 3u | 4u << 16);
    EXPECT_EQ (clock.hostSamplePosition, 480000);
    EXPECT_EQ (clock.sampleCount, 100u * 512);
    EXPECT_EQ (audio.getMagnitude (0, 512), 0.0f);
    processor.setPlayHead (nullptr);
}

// The window: the light green and "Transmitter 1" while it holds a slot, the bar lit when it has
// just published, grey when it holds none. Each state is written into the snapshot folder.
TEST (TransmitterEditor, ShowsItsSlotConnectionAndActivity)
{
    const TemporaryHome home;
    const juce::File snapshots (KEYFERRY_SNAPSHOT_FOLDER);
    snapshots.createDirectory();
    const auto save = [&] (const juce::Image& image, const char* name)
    {
        const auto file = snapshots.getChildFile (name);
        file.deleteFile();
        juce::FileOutputStream stream (file);
        return stream.openedOk() && juce::PNGImageFormat().writeImageToStream (image, stream);
    };

    const juce::Colour lightOn { 0xff4caf50 }, lightOff { 0xff5a5a5a }, track { 0xff3a3a3a };
    const auto lightAt = [] (const juce::Image& image) { return image.getPixelAt (24, 68); };
    const auto barAt = [] (const juce::Image& image) { return image.getPixelAt (160, 68); };

    KeyferryTransmitterProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    KeyferryTransmitterEditor editor (processor);
    EXPECT_EQ (editor.getWidth(), 280);
    EXPECT_EQ (editor.getHeight(), 120);
    editor.timerCallback();
    const auto idle = painted (editor);
    EXPECT_EQ (lightAt (idle), lightOn);
    EXPECT_EQ (barAt (idle), track);
    EXPECT_TRUE (save (idle, "transmitter-connected-idle.png"));

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);
    runBlock (processor, midi);
    editor.timerCallback();
    EXPECT_EQ (editor.getActivityLevel(), 1.0f);
    const auto active = painted (editor);
    EXPECT_NE (barAt (active), track);
    EXPECT_TRUE (save (active, "transmitter-connected.png"));

    processor.releaseResources();
    const auto disconnected = painted (editor);
    EXPECT_EQ (lightAt (disconnected), lightOff);
    EXPECT_TRUE (save (disconnected, "transmitter-disconnected.png"));
}
