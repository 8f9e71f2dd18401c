/*
 * Paints the transmitter's status from the processor's slot index, display name and an activity
 * level. On each timer tick it feeds the published-event count into that level and repaints. The
 * timer runs from construction until destruction.
 */
#include "KeyferryTransmitterEditor.h"

#include "KeyferryTransmitterProcessor.h"

namespace keyferry
{

KeyferryTransmitterEditor::KeyferryTransmitterEditor (KeyferryTransmitterProcessor& processorToShow)
    : AudioProcessorEditor (processorToShow)
    , processorRef (processorToShow)
{
    setSize (280, 120);
    startTimer (ActivityFade::tickPeriodMs);
}

KeyferryTransmitterEditor::~KeyferryTransmitterEditor()
{
    stopTimer();
}

void KeyferryTransmitterEditor::paint (juce::Graphics& g)
{
    paintStatusWindow (g, getLocalBounds(),
                       { "Keyferry Transmitter", processorRef.getSlotIndex() >= 0, activity.level(), processorRef.getDisplayName() });
}

void KeyferryTransmitterEditor::resized()
{
}

void KeyferryTransmitterEditor::timerCallback()
{
    activity.tick (static_cast<juce::int64> (processorRef.getEventsPublished()));
    repaint();
}

} // namespace keyferry
