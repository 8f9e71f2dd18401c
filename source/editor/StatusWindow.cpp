#include "StatusWindow.h"

namespace keyferry
{

namespace
{
namespace Colours
{
const juce::Colour background { 0xff232323 };
const juce::Colour text { 0xffe8e8e8 };
const juce::Colour connected { 0xff4caf50 };
const juce::Colour disconnected { 0xff5a5a5a };
const juce::Colour barTrack { 0xff3a3a3a };
const juce::Colour barFill { 0xffff8c00 };
const juce::Colour name { 0xb2e8e8e8 };
} // namespace Colours

constexpr float fadePerTick = 0.9f;
constexpr float visibleLevel = 0.01f;
constexpr float barWidth = 80.0f;
constexpr float shapeHeight = 12.0f;
constexpr float cornerSize = 4.0f;
} // namespace

void paintStatusWindow (juce::Graphics& g, juce::Rectangle<int> bounds, const StatusWindowContent& window)
{
    // Rows from the top of the content area, columns from the left of the status row; each cut
    // is clipped to what is left, so at this size the name line gets 12 of its 20 pixels.
    auto content = bounds.reduced (16);
    const auto titleRow = content.removeFromTop (28);
    content.removeFromTop (12);
    auto statusRow = content.removeFromTop (24);
    content.removeFromTop (12);
    const auto nameLine = content.removeFromTop (20);

    const auto lightColumn = statusRow.removeFromLeft (16);
    statusRow.removeFromLeft (8);
    const auto statusText = statusRow.removeFromLeft (100);
    statusRow.removeFromLeft (16);
    const auto barColumn = statusRow.removeFromLeft (80);

    const auto light = lightColumn.toFloat().withSizeKeepingCentre (shapeHeight, shapeHeight);
    const auto track = barColumn.toFloat().withSizeKeepingCentre (barWidth, shapeHeight);

    g.fillAll (Colours::background);

    g.setColour (Colours::text);
    g.setFont (juce::FontOptions (juce::String(), 18.0f, juce::Font::bold));
    g.drawText (window.title, titleRow.toFloat(), juce::Justification::centred, true);

    g.setColour (window.connected ? Colours::connected : Colours::disconnected);
    g.fillEllipse (light);

    // The bold style set for the title stays in force for the smaller texts.
    g.setColour (Colours::text);
    g.setFont (g.getCurrentFont().withHeight (14.0f));
    g.drawText (window.connected ? "Connected" : "Disconnected", statusText.toFloat(), juce::Justification::centredLeft, true);

    g.setColour (Colours::barTrack);
    g.fillRoundedRectangle (track, cornerSize);

    if (window.activityLevel > visibleLevel)
    {
        g.setColour (Colours::barFill.withAlpha (window.activityLevel));
        g.fillRoundedRectangle (track.withWidth (juce::jmax (0.0f, barWidth * window.activityLevel)), cornerSize);
    }

    g.setColour (Colours::name);
    g.setFont (g.getCurrentFont().withHeight (14.0f));
    g.drawText (window.name, nameLine.toFloat(), juce::Justification::centred, true);
}

void ActivityFade::tick (juce::int64 stamp) noexcept
{
    if (stamp != lastSeenStamp)
    {
        lastSeenStamp = stamp;
        activityLevel = 1.0f;
    }
    else
    {
        activityLevel *= fadePerTick;

        if (activityLevel < visibleLevel)
            activityLevel = 0.0f;
    }
}

} // namespace keyferry
