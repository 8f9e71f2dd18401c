/*
 * Turns one answer from the host's play head into a PlayHeadReading, setting a flag and a field
 * for each value the host supplies and leaving the rest 0.
 */
#include "PlayHeadReading.h"

namespace keyferry
{

PlayHeadReading readPlayHead (juce::AudioPlayHead* playHead) noexcept
{
    PlayHeadReading reading;
    const auto position = playHead != nullptr ? playHead->getPosition() : juce::Optional<juce::AudioPlayHead::PositionInfo>();

    if (! position)
        return reading;

    // clockHasPlayHead is set once the host gives any position, even with every other value
    // missing.
    reading.flags = clockHasPlayHead | (position->getIsPlaying() ? clockPlaying : 0u);

    if (const auto bpm = position->getBpm())
        reading.flags |= clockTempoKnown, reading.tempo = *bpm;
    if (const auto ppq = position->getPpqPosition())
        reading.flags |= clockPpqKnown, reading.ppqPosition = *ppq;
    // Numerator and denominator take 16 bits each: 7/8 packs to 7 | 8 << 16.
    if (const auto signature = position->getTimeSignature())
        reading.flags |= clockTimeSignatureKnown,
            reading.timeSignature = static_cast<std::uint32_t> (signature->numerator & 0xffff)
                                    | static_cast<std::uint32_t> (signature->denominator & 0xffff) << 16;
    if (const auto samples = position->getTimeInSamples())
        reading.flags |= clockHostSampleKnown, reading.hostSamplePosition = *samples;
    // The bar start has its own bool rather than a flag.
    if (const auto barStart = position->getPpqPositionOfLastBarStart())
        reading.barStartKnown = true, reading.barStart = *barStart;

    return reading;
}

} // namespace keyferry
