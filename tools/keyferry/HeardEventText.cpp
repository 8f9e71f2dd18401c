#include "HeardEventText.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>

namespace keyferry::cli
{

std::optional<BarAndBeat> barAndBeat (double quarterNotes, double barStart, std::uint32_t timeSignature)
{
    const auto numerator = static_cast<int> (timeSignature & 0xffffu);
    const auto denominator = static_cast<int> (timeSignature >> 16);
    // A trillion quarter notes is some sixteen thousand years at 120 bpm: past that, the clock
    // is damaged, and doubles would no longer hold the beat anyway.
    constexpr double furthest = 1e12;
    if (numerator <= 0 || denominator <= 0 || ! std::isfinite (quarterNotes) || ! std::isfinite (barStart)
        || std::abs (barStart) > furthest || std::abs (quarterNotes) > furthest)
        return {};

    // A bar start ahead of the place is none of its bars (one host gives the next bar's): no place
    // rather than a negative beat. A place a few samples early on its own bar line is that line.
    constexpr double slack = 1.0 / 64.0;
    if (quarterNotes < barStart - slack)
        return {};

    const auto barLength = numerator * 4.0 / denominator;
    auto beats = std::max (0.0, (quarterNotes - barStart) * denominator / 4.0);
    auto bar = static_cast<std::int64_t> (std::llround (barStart / barLength));

    // An event late in its block can sit in the next bar already, and a host may give a bar
    // start well behind: whole bars past it count on.
    if (beats >= numerator)
    {
        const auto whole = std::floor (beats / numerator);
        beats -= whole * numerator;
        bar += static_cast<std::int64_t> (whole);
    }
    return BarAndBeat { bar + 1, beats + 1.0 };
}

std::optional<BarAndBeat> barAndBeatOf (const HeardEvent& event)
{
    double quarterNotes = 0.0;
    if (! event.quarterNotes (quarterNotes) || ! event.clock.has (clockTimeSignatureKnown)
        || (event.clock.flags & clockBarStartKnown) == 0)
        return {};
    return barAndBeat (quarterNotes, event.barStart, event.clock.timeSignature);
}

namespace
{
juce::String describe (const HeardEvent& event)
{
    if (event.bytes.empty())
        return "(empty)";
    const juce::MidiMessage message (event.bytes.data(), static_cast<int> (event.bytes.size()));
    return message.isSysEx() ? "System exclusive, " + juce::String (event.bytes.size()) + " bytes" : message.getDescription();
}

juce::String hex (const HeardEvent& event)
{
    return juce::String::toHexString (event.bytes.data(), static_cast<int> (event.bytes.size())).toUpperCase();
}
} // namespace

juce::String eventTableHeading()
{
    return "      sample       time (s)     bar    beat     lost  event";
}

juce::String eventAsText (const HeardEvent& event, std::uint64_t lost)
{
    std::uint64_t nanos = 0;
    const auto time = event.monotonicNanos (nanos) ? juce::String (static_cast<double> (nanos) / 1e9, 6) : juce::String ("-");
    const auto place = barAndBeatOf (event);
    const auto bar = place ? juce::String (place->bar) : juce::String ("-");
    const auto beat = place ? juce::String (place->beat, 3) : juce::String ("-");

    return juce::String (static_cast<juce::int64> (event.position)).paddedLeft (' ', 12) + time.paddedLeft (' ', 15)
           + bar.paddedLeft (' ', 8) + beat.paddedLeft (' ', 8) + juce::String (static_cast<juce::int64> (lost)).paddedLeft (' ', 9)
           + "  " + describe (event) + " [" + hex (event) + "]";
}

juce::String eventAsJson (const HeardEvent& event, std::uint64_t lost)
{
    auto object = std::make_unique<juce::DynamicObject>();
    const auto number = [] (std::uint64_t value) { return juce::var (static_cast<juce::int64> (value)); };

    object->setProperty ("sample", number (event.position));
    std::uint64_t nanos = 0;
    object->setProperty ("nanos", event.monotonicNanos (nanos) ? number (nanos) : juce::var());
    object->setProperty ("block", number (event.block));
    object->setProperty ("offset", event.hasClock ? number (event.offsetInBlock()) : juce::var());
    double quarterNotes = 0.0;
    object->setProperty ("quarterNotes", event.quarterNotes (quarterNotes) ? juce::var (quarterNotes) : juce::var());
    const auto place = barAndBeatOf (event);
    object->setProperty ("bar", place ? juce::var (static_cast<juce::int64> (place->bar)) : juce::var());
    object->setProperty ("beat", place ? juce::var (place->beat) : juce::var());
    const auto& clock = event.clock;
    object->setProperty ("tempo", event.hasClock && clock.has (clockTempoKnown) ? juce::var (clock.tempo) : juce::var());
    object->setProperty ("playing", event.hasClock ? juce::var (clock.has (clockPlaying)) : juce::var());
    object->setProperty ("hostSample", event.hasClock && clock.has (clockHostSampleKnown)
                                           ? juce::var (static_cast<juce::int64> (clock.hostSamplePosition + static_cast<std::int64_t> (event.offsetInBlock())))
                                           : juce::var());
    object->setProperty ("sampleRate", event.hasClock ? juce::var (clock.sampleRate) : juce::var());
    object->setProperty ("lost", number (lost));
    juce::Array<juce::var> bytes;
    for (const auto byte : event.bytes)
        bytes.add (static_cast<int> (byte));
    object->setProperty ("bytes", bytes);
    object->setProperty ("event", describe (event));
    return juce::JSON::toString (juce::var (object.release()), true);
}

} // namespace keyferry::cli
