#pragma once

#include <protocol/clock/SharedClockTable.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>

namespace keyferry
{

// What the host's play head says of a block, in the terms of a block clock: the flags of
// ClockFlag and the fields they make known (a field whose flag is clear is 0).
struct PlayHeadReading
{
    std::uint32_t flags = 0;
    double tempo = 0.0;
    double ppqPosition = 0.0;
    std::uint32_t timeSignature = 0; // numerator | denominator << 16
    std::int64_t hostSamplePosition = 0;
    bool barStartKnown = false;
    double barStart = 0.0;           // quarter notes at the start of the bar the block starts in
};

// Audio thread: asks the play head (nullptr: none) once. No lock, no allocation.
PlayHeadReading readPlayHead (juce::AudioPlayHead* playHead) noexcept;

} // namespace keyferry
