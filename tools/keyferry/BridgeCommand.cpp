/*
 * Runs the bridge command. It parses its options and links to one receiver. Unless messages are to
 * go out as they arrive, it watches the receiver's published block clock to choose a latency for
 * placing them. It then opens a MIDI input port whose callback is a MidiForwarder holding the link
 * and the placement. It idles until an interrupt comes or the receiver's slot is released or
 * claimed again.
 */
#include "CliSupport.h"
#include "LivePlacement.h"
#include "MidiForwarder.h"

#include <chrono>
#include <thread>

namespace keyferry::cli
{
namespace
{
using Clock = std::chrono::steady_clock;

// How long a receiver may take to publish a clock that says it reads markers.
constexpr auto clockPatience = std::chrono::seconds (1);

// How long the blocks are watched for the longest, so that a host that splits a block now and
// then (at a loop point, for automation) does not set the latency by a short one.
constexpr auto blockWatch = std::chrono::milliseconds (100);

// Example: 0.0106667 s becomes "10.7 ms".
juce::String milliseconds (double seconds)
{
    return juce::String (seconds * 1000.0, 1) + " ms";
}

// The receiver's clock where it reads markers, with the longest block seen while watching.
std::optional<BlockClock> watchClock (const BlockClockFile& clocks, const ReceiverLink& link)
{
    // Polls every millisecond. With no usable clock it gives up after clockPatience; once a clock
    // appears it keeps watching for blockWatch more and keeps the clock with the longest block. An
    // interrupt ends the watch early with whatever was found.
    std::optional<BlockClock> found;
    const auto giveUp = Clock::now() + clockPatience;
    auto watchUntil = Clock::time_point::max();

    for (auto now = Clock::now(); now < giveUp && now < watchUntil && ! interruptRequested(); now = Clock::now())
    {
        BlockClock clock;
        if (LivePlacement::readTimedClock (clocks, link.slotIndex(), link.receiverId(), clock) && clock.blockLength > 0)
        {
            if (! found)
                watchUntil = now + blockWatch;
            if (! found || clock.blockLength > found->blockLength)
                found = clock;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return found;
}
} // namespace

int bridge (const Context& context)
{
    auto arguments = context.arguments;
    juce::String portName ("Keyferry Bridge");

    if (const auto index = arguments.indexOf ("--port"); index >= 0)
    {
        // The value is refused when it is missing or looks like the next option, so '--port
        // --as-due' does not take '--as-due' as a port name.
        if (index + 1 >= arguments.size() || arguments[index + 1].startsWith ("--"))
            return context.fail (usage, "--port needs a port name, e.g. keyferry bridge 1 --port \"My Keyboard\"");

        portName = arguments[index + 1];
        // Removing the option and its value leaves only the receiver among the arguments for the
        // count check below.
        arguments.removeRange (index, 2);
    }

    const auto asDue = arguments.contains ("--as-due");
    arguments.removeString ("--as-due");

    // Checked before takeMilliseconds removes the option, so a latency given as 0 ms is told apart
    // from none given.
    const auto latencyGiven = arguments.contains ("--latency");
    double latencyMs = 0.0;
    if (juce::String error; ! takeMilliseconds (arguments, "--latency", latencyMs, error))
        return context.fail (usage, error);
    if (latencyMs > LivePlacement::maxLatencySeconds * 1000.0)
        return context.fail (usage, "--latency is at most 60000 ms (a receiver drops what is due further ahead), got "
                                        + juce::String (latencyMs));
    if (asDue && latencyGiven)
        return context.fail (usage, "--latency and --as-due exclude each other");

    if (arguments.size() != 1)
        return context.fail (usage, "bridge needs a receiver, e.g. keyferry bridge 1");

    SenderTable table;
    int code = done;
    auto link = openReceiver (context, table, arguments[0], code);
    if (! link)
        return code;

    BlockClockFile clocks;
    // A clock file that fails to open is not an error here; isOpen below turns it into forwarding
    // without placement.
    clocks.open (BlockClockFile::pathNextTo (context.tablePath), false);

    watchForInterrupt();
    LivePlacement placement;
    juce::String timing = "each message as it comes, at the start of the receiver's next block";
    if (! asDue)
    {
        if (const auto clock = clocks.isOpen() ? watchClock (clocks, *link) : std::nullopt)
        {
            // A latency given on the command line wins over the default derived from the clock.
            const auto latency = latencyGiven ? latencyMs / 1000.0 : LivePlacement::defaultLatencySeconds (*clock);
            placement = LivePlacement (clocks, link->slotIndex(), link->receiverId(), latency);
            timing = "latency " + (latencyGiven ? milliseconds (latency)
                                                : juce::String (LivePlacement::describeDefaultLatency (*clock)));

            // Example: 512 samples at 48000 Hz is about 0.0107 s, so a latency of 5 ms earns the
            // warning.
            const auto block = clock->blockLength / clock->sampleRate;
            if (latency < block)
                timing << " (under one block of " << juce::String (clock->blockLength) << " at "
                       << juce::String (clock->sampleRate, 0) << " Hz, " << milliseconds (block)
                       << ": what comes early in a block plays late)";
        }
        else if (interruptRequested())
        {
            // An interrupt during the clock watch ends the command before any port is opened.
            return interrupted;
        }
        else
        {
            context.err << "keyferry: receiver " << arguments[0]
                        << " publishes no clock that says it reads play-at markers: forwarding each message as it"
                           " comes, at the start of the receiver's next block\n";
        }
    }

    // The link and the placement are moved into the forwarder, so neither is used here after this
    // line.
    MidiForwarder forwarder (std::move (*link), std::move (placement));
    auto input = juce::MidiInput::createNewDevice (portName, &forwarder);

    if (input == nullptr)
        return context.fail (refused, "no MIDI service: could not create the MIDI input port '" + portName
                                          + "' (on Linux this needs the ALSA sequencer, /dev/snd/seq)");

    input->start();
    context.out << "forwarding MIDI from port '" << portName << "' to receiver " << arguments[0] << ", " << timing
                << "; Ctrl-C stops\n"
                << std::flush;

    // Polled every 50 ms; the forwarder reports when the receiver's slot changes hands.
    while (! interruptRequested() && ! forwarder.receiverChanged())
        std::this_thread::sleep_for (std::chrono::milliseconds (50));

    input->stop();
    context.out << "forwarded " << forwarder.getForwarded() << " messages, " << forwarder.describeDrops() << "\n";

    if (forwarder.receiverChanged())
        return context.fail (refused, "receiver " + arguments[0] + " was released or claimed again");

    // Stopping by Ctrl-C returns 'interrupted', not 'done'.
    return interrupted;
}
} // namespace keyferry::cli
