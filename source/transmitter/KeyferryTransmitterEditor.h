#pragma once

#include <editor/StatusWindow.h>

#include <juce_audio_processors/juce_audio_processors.h>

namespace keyferry
{

class KeyferryTransmitterProcessor;

// The transmitter's window, in the receiver's style: title, connection light and words, an
// activity bar that flashes when the processor publishes events and fades out, and the display
// name ("Transmitter N"). 280 x 120, fixed. It only reads the processor, on the message thread.
class KeyferryTransmitterEditor final : public juce::AudioProcessorEditor, public juce::Timer
{
public:
    explicit KeyferryTransmitterEditor (KeyferryTransmitterProcessor& processorToShow);
    ~KeyferryTransmitterEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Every 33 ms: the activity bar follows the count of published events; repaints.
    void timerCallback() override;

    float getActivityLevel() const noexcept { return activity.level(); }

private:
    KeyferryTransmitterProcessor& processorRef;
    ActivityFade activity;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KeyferryTransmitterEditor)
};

} // namespace keyferry
