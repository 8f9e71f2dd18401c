#pragma once

#include <juce_graphics/juce_graphics.h>

namespace keyferry
{

// What the plug-ins' status windows show, 280 x 120: the title, a connection light and its
// words, an activity bar, and a name line.
struct StatusWindowContent
{
    juce::String title;
    bool connected = false;
    float activityLevel = 0.0f; // 0 ... 1: the bar's fill and its opacity
    juce::String name;
};

// Message thread. Paints the content into 'bounds' (the window's local bounds).
void paintStatusWindow (juce::Graphics& g, juce::Rectangle<int> bounds, const StatusWindowContent& content);

// The activity bar's level: full on any change of a stamp, then a fade of x0.9 per tick down to
// nothing below 0.01. Message thread.
class ActivityFade
{
public:
    static constexpr int tickPeriodMs = 33;

    // Once per tick, with the latest stamp.
    void tick (juce::int64 stamp) noexcept;
    float level() const noexcept { return activityLevel; }

private:
    float activityLevel = 0.0f;
    juce::int64 lastSeenStamp = 0;
};

} // namespace keyferry
