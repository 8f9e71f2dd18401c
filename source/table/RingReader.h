#pragma once

#include "WaitingMessages.h"

#include <protocol/table/SharedReceiverTable.h>

#include <juce_audio_basics/juce_audio_basics.h>

namespace keyferry
{

// Audio thread. Drains one slot's ring by the ring rules into the buffer, in place in the
// mapping: loads writePos, then readPos, walks the messages between them and stores readPos once.
// Returns true exactly when it stored readPos. Events land in the buffer exactly as
// MidiBuffer::addEvent would put them, in linear time while positions do not go backwards.
//
// The walk always ends. It stops on landing at writePos, at a corrupt header (logged, readPos
// put just past the header), or where it can no longer land on writePos: a step that would pass
// writePos without landing on it (writePos inside a message, or in the ring's tail after a message
// of the same lap), or a walk that, after wrapping, reaches or passes its own start. That last
// one has come full circle: going on would deliver messages a second time. Each of these is
// logged the same way, with the size of the message the walk overran, and readPos is put at
// writePos, so reader and peer agree again. It never delivers a message twice and never writes
// to the ring.
bool drainRing (ReceiverSlot& slot, juce::MidiBuffer& buffer);

// A block as the marker-aware drain sees it.
struct DrainBlock
{
    std::uint64_t firstSample = 0; // the receiver's sample count at the block's first sample
    int numSamples = 0;
    std::uint64_t horizon = 0;     // the farthest ahead of firstSample a timed message may be
};

// What one marker-aware drain saw besides events.
struct DrainOutcome
{
    std::uint64_t late = 0;    // timed messages whose sample had passed: they came out at 0
    std::uint64_t dropped = 0; // timed messages beyond the horizon: never played
    bool reset = false;        // a reset marker silenced the receiver
};

// Audio thread. The receiver's drain: drainRing, and the markers of RingMarkers.h on top.
// First what waited and is due in this block comes out (what is overdue at 0, counted late).
// Then the ring: a message after a play-at marker is timed: due in this block, it comes out at its offset;
// past, at 0, counted late; later, it moves into 'waiting' until its block (so the ring never
// waits for it); beyond the horizon, it is dropped and counted. When 'waiting' is full, the
// walk stops in front of the marker and both stay in the ring until there is room. A block of
// no samples plays nothing, so then every timed message waits. A reset marker cancels what this
// drain has put into the buffer and everything waiting, and puts the 32 silencing events at 0
// (in a block of no samples the walk stops in front of it). Every other message, and every ring
// rule, bound and log line, is drainRing's.
bool drainRingInTime (ReceiverSlot& slot, juce::MidiBuffer& buffer, WaitingMessages& waiting, const DrainBlock& block,
                      DrainOutcome& outcome);

// Appends all-notes-off and all-sound-off on the 16 channels at sample 0, after what is there.
void addSilencingEvents (juce::MidiBuffer& buffer);

// The most bytes one plain drain can add to a buffer: no event takes more buffer bytes than its
// ring message, and the walk covers at most the ring once. Landing after passing its start is only
// possible from a start in the last five bytes (the peer went on at 0 over that dead space):
// from any other start, a writePos beyond it lies inside a message or in the skipped tail of the
// first lap, where the walk stops first.
constexpr std::size_t maxDrainedBytes = RingSize;

// The most a marker-aware drain and the release of what waits can add in one block: the plain
// bound, everything waiting (an event and its buffer header each), and the silencing events.
constexpr std::size_t maxTimedDrainBytes = maxDrainedBytes + WaitingMessages::capacity * (MaxMessageSize + 6) + 32 * (3 + 6);

} // namespace keyferry
