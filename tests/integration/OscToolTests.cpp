// `keyferry osc` in a process of its own, fed real UDP packets on the loopback interface, written
// here byte by byte from the OSC format alone, in front of the plug-in loaded in our host.

#include "HostedReceiver.h"

#include "../support/ContenderProcess.h"

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

namespace
{
using Packet = std::vector<std::uint8_t>;

void putString (Packet& packet, const std::string& text)
{
    packet.insert (packet.end(), text.begin(), text.end());
    packet.resize (packet.size() + 4 - text.size() % 4, 0); // terminated, padded to four
}

void putBig (Packet& packet, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        packet.push_back (static_cast<std::uint8_t> (value >> (8 * i)));
}

Packet oscMessage (const std::string& address, std::initializer_list<std::int32_t> ints)
{
    Packet packet;
    putString (packet, address);
    putString (packet, "," + std::string (ints.size(), 'i'));
    for (const auto value : ints)
        putBig (packet, static_cast<std::uint32_t> (value), 4);
    return packet;
}

Packet oscBundle (double secondsAhead, const Packet& element)
{
    const auto unix = std::chrono::duration<double> (std::chrono::system_clock::now().time_since_epoch()).count() + secondsAhead;
    const auto ntp = unix + 2208988800.0;
    Packet packet;
    putString (packet, "#bundle");
    putBig (packet, (static_cast<std::uint64_t> (ntp) << 32) | static_cast<std::uint64_t> ((ntp - std::floor (ntp)) * 4294967296.0), 8);
    putBig (packet, element.size(), 4);
    packet.insert (packet.end(), element.begin(), element.end());
    return packet;
}

Packet operator+ (Packet a, const Packet& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

Packet big32 (std::uint32_t value)
{
    Packet packet;
    putBig (packet, value, 4);
    return packet;
}

Packet padded (const std::string& text)
{
    Packet packet;
    putString (packet, text);
    return packet;
}

// Datagrams whose sizes or strings do not fit, each of which the framework's OSC reader would
// overflow on, read outside, or misread.
std::vector<Packet> hostilePackets()
{
    const auto raw = padded ("/keyferry/1/raw");
    const auto note = oscMessage ("/keyferry/1/note_on", { 1, 61, 100 });
    const auto bundleHeader = padded ("#bundle") + Packet (7, 0) + Packet { 1 };
    std::vector<Packet> packets {
        raw + padded (",b") + big32 (0x7fffffff) + Packet { 0x90, 61, 100, 0 }, // a signed overflow in the reader
        raw + padded (",b") + big32 (0xfffffffc) + Packet { 0x90, 61, 100, 0 },
        raw + padded (",b") + big32 (5) + Packet { 0x90, 61, 100, 0 },
        raw + padded (",s") + Packet { 'a', 'b', 'c', 'd' },
        padded ("/keyferry/1/note_on"),
        bundleHeader + big32 (static_cast<std::uint32_t> (note.size()) + 4) + note,
        bundleHeader + big32 (0xffffffff), // the reader takes a byte past the end
        bundleHeader + big32 (0x7fffffff) + note,
        note + Packet (4, 0),
        padded ("/keyferry/1/note_on") + padded (",iid") + big32 (1) + big32 (61) + Packet (8, 0),
    };
    Packet nested = note;
    for (int depth = 0; depth < 100; ++depth)
        nested = bundleHeader + big32 (static_cast<std::uint32_t> (nested.size())) + nested;
    packets.push_back (nested);
    for (std::size_t i = 0, whole = packets.size(); i < whole; ++i) // and each cut short
        packets.push_back (Packet (packets[i].begin(), packets[i].end() - 2));
    return packets;
}

class OscTool : public HostedReceiver
{
protected:
    void sendUdp (const Packet& packet)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons (static_cast<std::uint16_t> (port));
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        ::sendto (udp, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*> (&address), sizeof (address));
    }

    // Blocks at the real rate for a while, each when its first sample is due since the first
    // block; events placed on the running sample count. A busy machine wakes this host late:
    // the worst lag is kept, as the clock the receiver publishes carries it.
    void run (double seconds)
    {
        const auto blocks = static_cast<int> (seconds * 48000.0 / blockSize);
        for (int block = 0; block < blocks; ++block)
        {
            const auto due = hostStart + std::chrono::microseconds (static_cast<long> (processed * 1.0e6 / 48000.0));
            std::this_thread::sleep_until (due);
            worstLagSamples = std::max (worstLagSamples, sampleAt (std::chrono::steady_clock::now()) - sampleAt (due));
            for (auto& event : process())
                received.push_back ({ processed + event.position, event.bytes });
            processed += blockSize;
        }
    }

    void TearDown() override
    {
        ::close (udp);
        HostedReceiver::TearDown();
    }

    // The sample the host plays at a moment.
    double sampleAt (std::chrono::steady_clock::time_point moment) const
    {
        return std::chrono::duration<double> (moment - hostStart).count() * 48000.0;
    }

    // Starts `keyferry osc 1` on this test's port, with the options given, and waits for it to
    // listen.
    Contender startTool (std::vector<const char*> options = {})
    {
        const auto portText = std::to_string (port);
        std::vector<const char*> arguments { KEYFERRY_TOOL, "osc", "1", "--port", portText.c_str() };
        arguments.insert (arguments.end(), options.begin(), options.end());
        Contender tool = spawnContender (arguments);
        EXPECT_GT (tool.pid, 0);
        char line[256] {};
        EXPECT_NE (std::fgets (line, sizeof (line), tool.fromChild), nullptr);
        EXPECT_NE (std::string (line).find ("listening for OSC on 127.0.0.1:" + portText), std::string::npos) << line;
        return tool;
    }

    // Reads what the tool prints until a line holds 'text'; true once one does. A tool that
    // never prints it is ended after 30 s, so that the test fails rather than hangs.
    static bool readUntil (Contender& tool, const std::string& text, std::string& output)
    {
        std::mutex lock;
        std::condition_variable changed;
        auto done = false;
        std::thread watchdog ([&]
        {
            std::unique_lock<std::mutex> guard (lock);
            if (! changed.wait_for (guard, std::chrono::seconds (30), [&] { return done; }))
                ::kill (tool.pid, SIGKILL);
        });

        auto found = false;
        char line[256] {};
        while (! found && std::fgets (line, sizeof (line), tool.fromChild) != nullptr)
        {
            output += line;
            found = std::string (line).find (text) != std::string::npos;
        }
        {
            const std::lock_guard<std::mutex> guard (lock);
            done = true;
        }
        changed.notify_all();
        watchdog.join();
        return found;
    }

    // Interrupts the tool and collects what it printed and how it ended.
    static std::string stopTool (Contender& tool, int& status)
    {
        ::kill (tool.pid, SIGINT);
        std::string output;
        char line[256] {};
        while (std::fgets (line, sizeof (line), tool.fromChild) != nullptr)
            output += line;
        ::waitpid (tool.pid, &status, 0);
        std::fclose (tool.fromChild);
        ::close (tool.toChild);
        return output;
    }

    std::chrono::steady_clock::time_point hostStart = std::chrono::steady_clock::now();
    int udp = ::socket (AF_INET, SOCK_DGRAM, 0);
    int port = 20000 + ::getpid() % 20000;
    std::vector<Event> received;
    int processed = 0;
    double worstLagSamples = 0.0;
};
} // namespace

// Messages on their own play 50 ms after they arrive; the bundle, 100 ms ahead, after them. How
// late a busy machine makes this host or the tool is allowed for, not guessed: a message the tool
// writes after its moment still plays (counted late), and the bundle's sample may be off by what
// this host's blocks were late by.
TEST_F (OscTool, PacketsWrittenByHandPlayAndABundleAheadLandsOnItsSample)
{
    Contender tool = startTool ({ "--latency", "50" });
    ASSERT_GT (tool.pid, 0);
    ASSERT_FALSE (HasFailure());

    hostStart = std::chrono::steady_clock::now();
    run (0.2); // the receiver publishes its clock
    sendUdp (oscMessage ("/keyferry/1/note_on", { 1, 60, 100 }));
    const auto bundleMoment = std::chrono::steady_clock::now() + std::chrono::milliseconds (100);
    sendUdp (oscBundle (0.1, oscMessage ("/keyferry/note_on", { 1, 64, 90 })));
    sendUdp (Packet { 'n', 'o', 't', ' ', 'o', 's', 'c' });
    sendUdp (oscMessage ("/keyferry/1/note_on", { 1, 60 }));
    // An address that is not text, which the framework's reader runs off the end of.
    sendUdp (Packet { '/', 'k', 'e', 0xbf, 'v', 'r', 0xaf, 'q', 0x83, 'O', 'V', 0, 0, 'o', 'n', 0, 3, ',', 'i', 'a', 'b',
                      'u', 'n', 'd', 'l', 'e', 0 });
    sendUdp (oscMessage ("/keyferry/1/note_on", { 1, 62, 100 }));
    // The OSC MIDI-message type: port, status, data 1, data 2.
    sendUdp (Packet { '/', 'k', 'e', 'y', 'f', 'e', 'r', 'r', 'y', '/', '1', '/', 'r', 'a', 'w', 0, ',', 'm', 0, 0, 0, 0x90, 63, 100 });
    run (0.5);

    ASSERT_EQ (received.size(), 4u);
    EXPECT_EQ (received[0].bytes, note (60));
    EXPECT_EQ (received[1].bytes, note (62));
    EXPECT_EQ (received[2].bytes, note (63));
    EXPECT_EQ (received[3].bytes, (std::vector<std::uint8_t> { 0x90, 64, 90 }));
    // On the host's sample for the tag's moment (as due, it would have come 100 ms early), within
    // 5 ms and what this host's blocks were late by.
    EXPECT_NEAR (received[3].position, sampleAt (bundleMoment), 240.0 + worstLagSamples);

    int status = 0;
    const auto output = stopTool (tool, status);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 130) << output;
    EXPECT_NE (output.find ("sent 4, "), std::string::npos) << output;
    EXPECT_NE (output.find (" late, dropped 3 (1 bad arguments, 2 not OSC), then asked for silence"), std::string::npos) << output;
    EXPECT_EQ (process(), resetEvents());
}

// Any process that reaches the port can send anything: datagrams whose sizes and strings do not
// fit are each counted as not OSC, and the tool goes on to play the note sent after them.
TEST_F (OscTool, HostileDatagramsAreCountedAndTheToolPlaysOn)
{
    Contender tool = startTool ({ "--latency", "50" });
    ASSERT_GT (tool.pid, 0);
    ASSERT_FALSE (HasFailure());

    hostStart = std::chrono::steady_clock::now();
    run (0.2);
    const auto hostile = hostilePackets();
    for (const auto& packet : hostile)
        sendUdp (packet);
    sendUdp (oscMessage ("/keyferry/1/note_on", { 1, 60, 100 }));
    run (0.3);

    int status = 0;
    EXPECT_EQ (::waitpid (tool.pid, &status, WNOHANG), 0) << "still running";
    ASSERT_EQ (received.size(), 1u);
    EXPECT_EQ (received[0].bytes, note (60));

    const auto output = stopTool (tool, status);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 130) << output;
    EXPECT_NE (output.find ("sent 1, "), std::string::npos) << output;
    EXPECT_NE (output.find (" late, dropped " + std::to_string (hostile.size()) + " (" + std::to_string (hostile.size())
                            + " not OSC), then asked for silence"),
               std::string::npos)
        << output;
}

// `keyferry osc` started before any receiver: with no table at all, or with one in which nobody
// holds a number (the only receiver's host stopped it). It starts, listens, counts what comes
// meanwhile as not held, and once a receiver holds number 1 plays into it without a restart,
// saying the latency it chose for messages without a time tag.
class OscToolBeforeReceivers : public OscTool, public ::testing::WithParamInterface<bool>
{
protected:
    void SetUp() override {} // the receiver comes in the test
};

TEST_P (OscToolBeforeReceivers, StartsAndPlaysIntoAReceiverOnceOneHoldsItsNumber)
{
    const auto tableThere = GetParam();
    if (tableThere)
    {
        HostedReceiver::SetUp();
        ASSERT_FALSE (HasFatalFailure());
        plugin->releaseResources(); // lets go of its slot
    }
    ASSERT_EQ (home.getTableFile().exists(), tableThere);

    Contender tool = startTool();
    ASSERT_GT (tool.pid, 0);
    ASSERT_FALSE (HasFailure());

    std::string output;
    if (! tableThere)
    {
        EXPECT_TRUE (readUntil (tool, "no receivers yet (no table at " + home.getTableFile().getFullPathName().toStdString() + ")", output))
            << output;
    }
    sendUdp (oscMessage ("/keyferry/1/note_on", { 1, 59, 100 }));
    ASSERT_TRUE (readUntil (tool, "sent 0, 0 late, dropped 1 (1 receiver not held)", output)) << output;

    if (tableThere)
    {
        plugin->prepareToPlay (48000.0, blockSize); // claims a slot again
        link = linkTo (0);
    }
    else
    {
        HostedReceiver::SetUp();
    }
    ASSERT_FALSE (HasFatalFailure());

    hostStart = std::chrono::steady_clock::now();
    run (0.3); // the receiver publishes its clock
    sendUdp (oscMessage ("/keyferry/1/note_on", { 1, 60, 100 }));
    run (0.3);

    int status = 0;
    EXPECT_EQ (::waitpid (tool.pid, &status, WNOHANG), 0) << "still running";
    ASSERT_EQ (received.size(), 1u);
    EXPECT_EQ (received[0].bytes, note (60));

    output += stopTool (tool, status);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 130) << output;
    EXPECT_NE (output.find ("receiver 1: messages without a time tag play 12.67 ms after they arrive (a block of 512 samples at "
                            "48000 Hz, plus 2 ms"),
               std::string::npos)
        << output;
    EXPECT_NE (output.find ("sent 1, "), std::string::npos) << output;
    EXPECT_NE (output.find ("dropped 1 (1 receiver not held), then asked for silence"), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P (Tables, OscToolBeforeReceivers, ::testing::Values (false, true),
                          [] (const auto& test) { return test.param ? "TableWithNobodyHolding" : "NoTable"; });
