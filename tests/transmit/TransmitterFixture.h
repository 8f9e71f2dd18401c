#pragma once

// A transmitter slot claimed in a temporary transmitters.dat, its publisher, and a listener
// attached to it: what the ring tests drive.

#include "../support/TemporaryFolder.h"

#include <protocol/transmit/EventPublisher.h>
#include <protocol/transmit/TransmitterFile.h>
#include <sender/TransmitterListener.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// A claim identifier made of a number, for claims that must differ.
inline void makeClaimId (char (&id)[keyferry::IdFieldSize], int number)
{
    std::memset (id, 0, sizeof (id));
    std::snprintf (id, sizeof (id), "%08d-0000-0000-0000-000000000000", number);
}

// A system-exclusive message of 'size' bytes (at least 6) carrying 'sequence' in its first data
// bytes and a pattern from it in the rest, so that a torn or mixed copy shows.
inline Bytes sequencedSysex (std::uint32_t sequence, std::size_t size)
{
    Bytes bytes (size, 0);
    bytes[0] = 0xf0;
    for (std::size_t k = 1; k + 1 < size; ++k)
        bytes[k] = static_cast<std::uint8_t> (k <= 4 ? (sequence >> (7 * (k - 1))) & 0x7f : (sequence + k) & 0x7f);
    bytes[size - 1] = 0xf7;
    return bytes;
}

inline std::uint32_t sequenceOf (const Bytes& bytes)
{
    return std::uint32_t (bytes[1]) | std::uint32_t (bytes[2]) << 7 | std::uint32_t (bytes[3]) << 14 | std::uint32_t (bytes[4]) << 21;
}

class TransmitterSlotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (file.open (path, true));
        makeClaimId (id, 1);
        ASSERT_EQ (file.claim (id, "Transmitter", own), 0);
        publisher.start (slot(), id);
        ASSERT_EQ (listener.open (path), keyferry::ListenResult::ok);
        ASSERT_EQ (listener.attach (0), keyferry::ListenResult::ok);
    }

    keyferry::TransmitterSlot& slot() { return file.shared()->slots[0]; }

    struct Timed
    {
        int offset;
        Bytes bytes;
    };

    // One block of 'length' samples through the publisher; false for each event it dropped.
    std::vector<bool> block (const std::vector<Timed>& events, std::uint32_t length = 64)
    {
        keyferry::BlockClock clock;
        clock.blockLength = length;
        clock.sampleRate = 48000.0;
        clock.blockStartNanos = 1'000'000'000ull + blocks * 1'000'000ull;
        clock.flags = keyferry::clockHasPlayHead | keyferry::clockTempoKnown | keyferry::clockPpqKnown;
        clock.tempo = 120.0;
        clock.ppqPosition = static_cast<double> (blocks);
        publisher.beginBlock (clock, 0.0);
        std::vector<bool> published;
        for (const auto& event : events)
            published.push_back (publisher.add (event.offset, event.bytes.data(), event.bytes.size()));
        publisher.endBlock();
        ++blocks;
        return published;
    }

    TemporaryFolder folder;
    std::string path = folder.path ("transmitters.dat");
    keyferry::TransmitterFile file;
    keyferry::TransmitterFile::OwnClaim own;
    char id[keyferry::IdFieldSize] {};
    keyferry::EventPublisher publisher;
    keyferry::TransmitterListener listener;
    std::uint64_t blocks = 0;
};
