#pragma once

#include <sender/TransmitterListener.h>

#include <juce_core/juce_core.h>

#include <optional>

namespace keyferry::cli
{

// Where a place on the host's timeline falls in its bars: bar 1 is the first, counted in the
// block's time signature from the timeline's start; beat 1.0 is the bar line, in the
// signature's beats.
struct BarAndBeat
{
    std::int64_t bar = 0;
    double beat = 0.0;
};

// From the quarter note of a place and the start of the bar its block began in (which an event
// late in its block may already have left). Nothing for a signature no host would give.
std::optional<BarAndBeat> barAndBeat (double quarterNotes, double barStart, std::uint32_t timeSignature);

// An event's bar and beat where the host gives a position, a tempo, a time signature and a bar start.
std::optional<BarAndBeat> barAndBeatOf (const HeardEvent& event);

// How `keyferry listen` shows one event: a line of its table, or one JSON object. 'lost' is
// the entries lost so far.
juce::String eventTableHeading();
juce::String eventAsText (const HeardEvent& event, std::uint64_t lost);
juce::String eventAsJson (const HeardEvent& event, std::uint64_t lost);

} // namespace keyferry::cli
