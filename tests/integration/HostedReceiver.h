/*
 * Gives receiver tests a fixture that loads the built bundle through the framework's VST3 hosting
 * in a fresh HOME, prepares it at 48 kHz with 512-sample blocks, then opens a sender table and
 * links it to slot 0 before each test. A test writes messages through that link and calls process.
 * process runs one block of constant 0.5 audio through the plug-in and returns the MIDI that came
 * out as Event values, each a sample position plus raw bytes, so whole vectors can be compared.
 * lastPeak keeps the audio's magnitude after that block.
 */
#pragma once

// A fixture that loads the built bundle through the framework's VST3 hosting in a fresh HOME,
// with a sending peer linked to the slot the instance claimed.

#include "../support/TemporaryHome.h"

#include <PluginLoader.h>
#include <sender/SenderTable.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// One MIDI event as a test compares it: two events are equal only if both the sample position and
// the raw bytes match.
struct Event
{
    int position;
    Bytes bytes;

    bool operator== (const Event& other) const { return position == other.position && bytes == other.bytes; }
};

// Lets gtest print an Event that fails to match as its position followed by hex bytes. For
// example, note (60) at 17 prints as {17: 90 3c 64}; std::dec after each byte puts the stream back
// to decimal for the next position.
inline std::ostream& operator<< (std::ostream& stream, const Event& event)
{
    stream << "{" << event.position << ":";
    for (auto b : event.bytes)
        stream << " " << std::hex << int (b) << std::dec;
    return stream << "}";
}

// Copies the events in the buffer's own iteration order into owned Bytes, so the result stays
// valid after the buffer is gone.
inline std::vector<Event> eventsOf (const juce::MidiBuffer& buffer)
{
    std::vector<Event> events;
    for (const auto metadata : buffer)
        events.push_back ({ metadata.samplePosition, Bytes (metadata.data, metadata.data + metadata.numBytes) });
    return events;
}

// The 32 events a reset is expected to produce, all at position 0. For each channel from 0 to 15
// it adds controller 123 and then controller 120, both with value 0.
inline std::vector<Event> resetEvents()
{
    std::vector<Event> events;
    for (std::uint8_t channel = 0; channel < 16; ++channel)
    {
        events.push_back ({ 0, { static_cast<std::uint8_t> (0xb0 | channel), 123, 0 } });
        events.push_back ({ 0, { static_cast<std::uint8_t> (0xb0 | channel), 120, 0 } });
    }
    return events;
}

// Note-on on channel 1 at velocity 100 for the given key.
inline Bytes note (std::uint8_t key) { return { 0x90, key, 100 }; }

inline juce::File bundle() { return juce::File (KEYFERRY_PLUGIN_BUNDLE); }

// Used for loading, preparing and default processing, so a message sent at position 512 or later
// falls outside a default block.
inline constexpr int blockSize = 512;

class HostedReceiver : public ::testing::Test
{
protected:
    // On a failed load the loader's error is recorded without ending the test, and nullptr is
    // returned so the caller decides whether to stop.
    std::unique_ptr<juce::AudioPluginInstance> loadInstance()
    {
        juce::String error;
        auto instance = loader.load (bundle(), 48000.0, blockSize, error);
        EXPECT_NE (instance, nullptr) << error;
        if (instance != nullptr)
            instance->prepareToPlay (48000.0, blockSize);
        return instance;
    }

    // The instance is loaded and prepared before the link is made, because linkTo (0) targets the
    // slot the instance is expected to claim first in a fresh HOME.
    void SetUp() override
    {
        plugin = loadInstance();
        ASSERT_NE (plugin, nullptr);
        ASSERT_EQ (peer.open(), keyferry::SendResult::ok);
        link = linkTo (0);
        ASSERT_TRUE (link.has_value());
    }

    void TearDown() override
    {
        if (plugin != nullptr)
            plugin->releaseResources();
    }

    // A non-ok result marks the test failed but lets it go on, and the returned optional may then
    // be empty.
    std::optional<keyferry::ReceiverLink> linkTo (int slot)
    {
        keyferry::SendResult result {};
        auto newLink = peer.link (slot, result);
        EXPECT_EQ (result, keyferry::SendResult::ok) << keyferry::describe (result);
        return newLink;
    }

    // ASSERT inside a void helper only leaves this helper; the calling test keeps running.
    void send (std::int32_t position, const Bytes& bytes)
    {
        ASSERT_EQ (link->send ({ position, bytes.data(), bytes.size() }), keyferry::SendResult::ok);
    }

    // One block through the plug-in; input audio is a non-silent constant.
    std::vector<Event> process (juce::AudioPluginInstance& instance, int numSamples, juce::MidiBuffer midi = {})
    {
        juce::AudioBuffer<float> audio (2, numSamples);
        for (int channel = 0; channel < 2; ++channel)
            juce::FloatVectorOperations::fill (audio.getWritePointer (channel), 0.5f, numSamples);

        instance.processBlock (audio, midi);
        // A zero-sample block skips getMagnitude and records 0. Since the input was 0.5, a
        // lastPeak of 0 means the plug-in wrote silence.
        lastPeak = numSamples > 0 ? audio.getMagnitude (0, numSamples) : 0.0f;
        return eventsOf (midi);
    }

    // midi is taken by value, so a buffer the test passes in is left as it was.
    std::vector<Event> process (int numSamples = blockSize, juce::MidiBuffer midi = {})
    {
        return process (*plugin, numSamples, std::move (midi));
    }

    TemporaryHome home;
    keyferry::host::PluginLoader loader;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    keyferry::SenderTable peer;
    std::optional<keyferry::ReceiverLink> link;
    float lastPeak = -1.0f;
};
