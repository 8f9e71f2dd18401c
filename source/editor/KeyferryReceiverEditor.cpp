/*
 * Shows the receiver processor's state: a timer passes the processor's last-activity stamp to an
 * ActivityFade and repaints, and paint draws the title, connection, fade level and display name
 * through paintStatusWindow.
 */
#include "KeyferryReceiverEditor.h"

#include "../processor/KeyferryReceiverProcessor.h"

namespace keyferry
{

KeyferryReceiverEditor::KeyferryReceiverEditor (KeyferryReceiverProcessor& processorToShow)
    : AudioProcessorEditor (processorToShow)
    , processorRef (processorToShow)
{
    setSize (280, 120);
    startTimer (ActivityFade::tickPeriodMs);
}

KeyferryReceiverEditor::~KeyferryReceiverEditor()
{
    stopTimer();
}

void KeyferryReceiverEditor::paint (juce::Graphics& g)
{
    // Connected means the processor holds a slot, that is, an index of 0 or more.
    paintStatusWindow (g, getLocalBounds(),
                       { "Keyferry Receiver", processorRef.getSlotIndex() >= 0, activity.level(), processorRef.getDisplayName() });
}

void KeyferryReceiverEditor::resized()
{
}

void KeyferryReceiverEditor::timerCallback()
{
    // A stamp that differs from the last one seen restarts the bar at full level.
    activity.tick (processorRef.getLastActivityMs());
    repaint();
}

} // namespace keyferry
