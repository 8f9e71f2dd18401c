/*
 * Reads a Standard MIDI File and flattens all of its tracks into one time-sorted list of raw event
 * bytes, timed in seconds through the file's tempo map or in quarter notes taken from its tick
 * timestamps.
 */
#include "PlaybackSchedule.h"

#include <algorithm>

namespace keyferry::cli
{

bool readMidiFile (const juce::File& path, juce::MidiFile& file)
{
    juce::FileInputStream stream (path);
    return stream.openedOk() && file.readFrom (stream, true);
}

std::vector<ScheduledEvent> scheduleFromMidiFile (const juce::MidiFile& original, TimeUnit unit)
{
    // Works on a copy because converting the timestamps to seconds changes the file.
    auto file = original;
    // A positive value is ticks per quarter note; a non-positive value means SMPTE frame timing.
    const auto ticksPerQuarterNote = file.getTimeFormat();
    double scale = 1.0;

    if (unit == TimeUnit::seconds)
        file.convertTimestampTicksToSeconds();
    else if (ticksPerQuarterNote > 0)
        scale = 1.0 / ticksPerQuarterNote;
    else
        return {};

    std::vector<ScheduledEvent> events;
    for (int track = 0; track < file.getNumTracks(); ++track)
    {
        for (const auto* holder : *file.getTrack (track))
        {
            const auto& message = holder->message;
            if (message.isMetaEvent())
                continue;

            const auto* data = message.getRawData();
            events.push_back ({ message.getTimeStamp() * scale, std::vector<std::uint8_t> (data, data + message.getRawDataSize()) });
        }
    }

    // Events were appended track by track, so the stable sort keeps track order among events of
    // equal time.
    std::stable_sort (events.begin(), events.end(), [] (const auto& a, const auto& b) { return a.time < b.time; });
    return events;
}

} // namespace keyferry::cli
