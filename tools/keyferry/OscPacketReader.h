#pragma once

#include <juce_osc/juce_osc.h>

#include <optional>

namespace keyferry::cli
{

// One UDP datagram as an OSC message or bundle, read by the framework's own OSC reader; none
// when it is not OSC. Any process that reaches the port can send anything, and the framework's
// reader, in the version we build with, is not safe on every datagram: it reads past the end of
// its string when an address is not valid text, it adds 3 to a blob's signed 32-bit size
// (undefined for sizes near the top of the range), and it reads a byte past the datagram after a
// negative bundle element size. So a datagram reaches it only once isWellFormedOscPacket has
// walked it whole. A MIDI-message argument ('m'), which that reader does not know, arrives as a
// blob of the message's bytes (the port byte dropped).
std::optional<juce::OSCBundle::Element> readOscPacket (const void* data, std::size_t size);

// Whether the datagram is one OSC message or bundle, every byte of it accounted for, by the rules
// the framework's reader reads it with: bundles ("#bundle", a time tag, elements each with a
// 32-bit size that fits in what is left of its bundle) nested at most maxOscPacketNesting deep;
// messages whose address is printable ASCII, then a type tag string, then exactly the arguments
// it names and nothing after. Strings end in a NUL inside their element and are padded with
// zeros to 4 bytes; a blob's size is 0 or more and it fits, padded, in what is left. The types
// are those the framework's reader knows (i f s b r: int32, float32, string, blob, colour) and
// the MIDI message (m); any other, 64-bit numbers and the argument-less T F N I among them, is
// refused, as that reader refuses it. Never reads past 'size'.
bool isWellFormedOscPacket (const std::uint8_t* data, std::size_t size);

// Bundles in bundles deeper than this are refused; the router plays nothing past 8 anyway.
constexpr int maxOscPacketNesting = 64;

} // namespace keyferry::cli
