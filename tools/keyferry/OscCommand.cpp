/*
 * Runs the OSC bridge. It parses timing, port, address and an optional default receiver from the
 * arguments, opens the sender table and block clocks, and binds a UDP socket. A reader thread then
 * passes each datagram to the router, while the main thread pumps the router about once a
 * millisecond and prints its notices. Every two seconds it also prints the router's status when
 * that changed. On interrupt it stops the reader, pumps once more and asks every receiver the
 * router played to for silence.
 */
#include "CliSupport.h"
#include "OscRouter.h"

#include <chrono>
#include <thread>
#include <vector>

namespace keyferry::cli
{
namespace
{
constexpr int defaultPort = 9000;
constexpr auto statusEvery = std::chrono::seconds (2);

// Reads datagrams off the socket on a thread of its own and hands each to the router, which
// checks it before the framework's OSC reader sees it.
class DatagramReader final : public juce::Thread
{
public:
    DatagramReader (juce::DatagramSocket& socketToRead, OscRouter& routerToUse)
        : juce::Thread ("keyferry OSC reader"), socket (socketToRead), router (routerToUse)
    {
    }

    ~DatagramReader() override { stopThread (1000); }

private:
    void run() override
    {
        // Large enough for any UDP datagram, allocated once and reused.
        std::vector<char> datagram (65535);
        while (! threadShouldExit())
        {
            // The 100 ms timeout bounds how long a stop request waits; a negative result is a
            // socket error and ends the thread.
            const auto ready = socket.waitUntilReady (true, 100);
            if (ready < 0)
                return;
            if (ready == 0)
                continue;

            const auto size = socket.read (datagram.data(), static_cast<int> (datagram.size()), false);
            if (size <= 0)
                continue;

            // Stamped as it comes off the socket: an untagged message plays a fixed time after this.
            const auto arrival = OscArrival::now();
            router.handleDatagram (datagram.data(), static_cast<std::size_t> (size), arrival);
        }
    }

    juce::DatagramSocket& socket;
    OscRouter& router;
};
} // namespace

int osc (const Context& context)
{
    // A copy, since each option is removed once read, leaving only the receiver.
    auto arguments = context.arguments;
    juce::String listen ("127.0.0.1");
    int port = defaultPort;

    OscTiming timing;
    timing.tablePath = context.tablePath;
    timing.asDue = arguments.contains ("--as-due");
    arguments.removeString ("--as-due");
    if (arguments.contains ("--latency"))
    {
        double latencyMs = 0.0;
        if (juce::String error; ! takeMilliseconds (arguments, "--latency", latencyMs, error))
            return context.fail (usage, error);
        // Checked only after the value was taken, so a malformed --latency is reported first.
        if (timing.asDue)
            return context.fail (usage, "--latency and --as-due exclude each other");
        timing.latencySeconds = latencyMs / 1000.0;
    }

    for (const auto* option : { "--port", "--listen" })
    {
        const auto index = arguments.indexOf (option);
        if (index < 0)
            continue;
        const auto value = arguments[index + 1];
        if (index + 1 >= arguments.size() || value.startsWith ("--"))
            return context.fail (usage, juce::String (option) + " needs a value, e.g. keyferry osc 1 --port 9000 --listen 127.0.0.1");
        if (juce::String (option) == "--port")
        {
            port = parseWholeNumber (value, 5);
            if (port < 1 || port > 65535)
                return context.fail (usage, "--port must be 1-65535, got '" + value + "'");
        }
        else
        {
            listen = value;
        }
        // Removing the option and its value leaves at most the receiver, so a repeated option
        // falls to the count check below.
        arguments.removeRange (index, 2);
    }

    if (arguments.size() > 1)
        return context.fail (usage, "osc takes at most one receiver, e.g. keyferry osc 1");

    auto defaultReceiver = -1;
    if (arguments.size() == 1)
    {
        const auto slot = slotFromReceiverNumber (arguments[0]);
        if (slot < 0)
            return context.fail (usage, "a receiver is a number from 1 to 9, as keyferry list shows, got '" + arguments[0] + "'");
        // Converts the slot index back to the receiver number users type, as the table.link
        // (number - 1) below undoes.
        defaultReceiver = slot + 1;
    }

    // Receivers may come later: the router opens the table once one has made it.
    SenderTable table;
    // A failed open does not stop the command; the result only decides the notice printed below.
    const auto opened = table.open (context.tablePath);
    BlockClockFile clocks;
    clocks.open (BlockClockFile::pathNextTo (context.tablePath), false);

    OscRouter router (table, clocks, defaultReceiver, timing);
    juce::DatagramSocket socket;

    if (! socket.bindToPort (port, listen))
        return context.fail (refused, "cannot listen for OSC on " + listen + ":" + juce::String (port) + " (taken, or not an address of this machine)");

    // Declared after the socket and router, so it is destroyed first and its destructor stops the
    // thread while both still exist.
    DatagramReader reader (socket, router);
    reader.startThread();

    context.out << "listening for OSC on " << listen << ":" << port << " (UDP)"
                << (defaultReceiver > 0 ? ", /keyferry/KIND goes to receiver " + juce::String (defaultReceiver) : juce::String())
                << "; Ctrl-C stops\n";
    if (timing.asDue)
        context.out << "messages without a time tag play as soon as they can (--as-due)\n";
    else if (timing.latencySeconds)
        context.out << "messages without a time tag play " << juce::String (*timing.latencySeconds * 1000.0) << " ms after they arrive\n";
    if (opened != SendResult::ok)
        context.out << "no receivers yet (" << (opened == SendResult::noReceivers ? juce::String ("no table at ") + context.tablePath
                                                                                  : "the table at " + context.tablePath + " cannot be used: "
                                                                                        + table.openError())
                    << "); until a receiver holds a number, what comes for it is dropped as receiver not held\n";
    context.out << std::flush;

    watchForInterrupt();
    auto lastStatus = router.status();
    auto nextStatus = std::chrono::steady_clock::now() + statusEvery;

    const auto tell = [&]
    {
        for (const auto& notice : router.takeNotices())
            context.out << notice << "\n" << std::flush;
    };

    while (! interruptRequested())
    {
        router.pump();
        tell();
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
        if (std::chrono::steady_clock::now() >= nextStatus)
        {
            // Stepping from the previous deadline keeps the two-second cadence instead of drifting
            // by the loop's own delay.
            nextStatus += statusEvery;
            if (const auto status = router.status(); status != lastStatus)
                context.out << status << "\n" << std::flush;
            lastStatus = router.status();
        }
    }

    // The reader stops before the last pump, so no datagram can reach the router after it.
    reader.stopThread (1000);
    router.pump();
    tell();

    // Whatever it played may still sound, and timed messages may wait for their time.
    SendResult result {};
    // Receiver numbers count from 1 and slots from 0; a receiver whose link cannot be had is
    // skipped.
    for (const auto number : router.receiversPlayed())
        if (auto link = table.link (number - 1, result))
            link->silence (clocks);

    context.out << router.status() << ", then asked for silence\n";
    return interrupted;
}
} // namespace keyferry::cli
