/*
 * Prints the MIDI events a transmitter publishes until Ctrl-C or until that transmitter goes. The
 * flags and the transmitter number are checked first, and the interrupt watcher is started before
 * attaching so that `--wait` can be interrupted. After attaching, a loop reads batches of heard
 * events, keeps running counts of events and lost entries, and prints each event as a table row or
 * a JSON line. A summary follows, and the status tells an interrupt (130), a departed transmitter
 * (0) and any other read failure (1) apart.
 */
#include "CliSupport.h"
#include "HeardEventText.h"

#include <protocol/transmit/TransmitterFile.h>
#include <sender/TransmitterListener.h>

#include <chrono>
#include <thread>

namespace keyferry::cli
{
namespace
{
// How often an idle listener looks for Ctrl-C, and --wait for the transmitter.
constexpr auto checkEvery = std::chrono::milliseconds (100);

// Gives the 1-based numbers of held transmitters joined by commas, for example "1, 4", or "none".
juce::String heldTransmitters (const TransmitterListener& listener)
{
    juce::StringArray held;
    for (const auto& status : listener.transmitters())
        if (status.held)
            held.add (juce::String (status.index + 1));
    return held.isEmpty() ? juce::String ("none") : held.joinIntoString (", ");
}

// Opens the transmitters' file and attaches to 'number'; with 'wait', until both are there (or
// Ctrl-C). Prints why not where it cannot.
bool attach (const Context& context, TransmitterListener& listener, const std::string& path, int number, bool fromStart,
             bool wait, int& code)
{
    const auto from = fromStart ? TransmitterListener::StartAt::claimStart : TransmitterListener::StartAt::now;
    for (;;)
    {
        // Once the file has opened, later tries only attach again instead of reopening.
        auto result = listener.isOpen() ? ListenResult::ok : listener.open (path);
        if (result == ListenResult::ok)
            result = listener.attach (number - 1, from);
        if (result == ListenResult::ok)
            return true;

        // `fileUnavailable` stops even with `--wait`, since it is not a case waiting handles;
        // without `--wait` any failure stops at once.
        if (! wait || result == ListenResult::fileUnavailable)
        {
            if (result == ListenResult::noTransmitters)
                code = context.fail (refused, "no transmitters: no file at " + juce::String (path)
                                                  + "; load Keyferry Transmitter in a host first (or use --wait)");
            else if (result == ListenResult::slotNotHeld)
                code = context.fail (refused, "transmitter " + juce::String (number) + " is not held by any plug-in; held: "
                                                  + heldTransmitters (listener));
            else
                code = context.fail (refused, juce::String (describe (result)) + " (" + juce::String (path) + ")");
            return false;
        }

        // Checked between tries, so Ctrl-C ends a `--wait` with status 130.
        if (interruptRequested())
        {
            code = interrupted;
            return false;
        }
        std::this_thread::sleep_for (checkEvery);
    }
}
} // namespace

int listen (const Context& context)
{
    auto arguments = context.arguments;
    // Returns whether the option was given and removes every copy of it, so flags may come in any
    // order and be repeated.
    const auto take = [&arguments] (const char* option)
    {
        const auto given = arguments.contains (option);
        arguments.removeString (option);
        return given;
    };
    const auto json = take ("--json");
    const auto fromStart = take ("--from-start");
    const auto wait = take ("--wait");
    if (arguments.size() != 1)
        return context.fail (usage, arguments.isEmpty() ? juce::String ("listen needs a transmitter (1-9)")
                                                        : "listen takes one transmitter and --json, --from-start, --wait; got '"
                                                              + arguments.joinIntoString (" ") + "'");
    // At most one digit, so "10" or "007" are rejected rather than read; "0" passes here and fails
    // the range check.
    const auto number = parseWholeNumber (arguments[0], 1);
    if (number < 1 || number > NumTransmitterSlots)
        return context.fail (usage, "a transmitter is a number from 1 to 9, got '" + arguments[0] + "'");

    // Started before `attach`, whose `--wait` loop polls `interruptRequested`.
    watchForInterrupt();
    const auto path = TransmitterFile::pathNextTo (context.tablePath);
    TransmitterListener listener;
    int code = done;
    if (! attach (context, listener, path, number, fromStart, wait, code))
        return code;

    // `attach` succeeded for `number - 1`, the index this looks up.
    const auto name = listener.transmitters()[(std::size_t) number - 1].name;
    if (! json)
        context.out << "listening to transmitter " << number << " (" << name << "); Ctrl-C stops\n"
                    << eventTableHeading() << "\n"
                    << std::flush;

    // The first and last samples are kept only for the summary; `lost` accumulates over the whole
    // run.
    std::uint64_t heardCount = 0, lost = 0, firstSample = 0, lastSample = 0;
    auto result = ListenResult::ok;
    Heard heard;
    while (! interruptRequested())
    {
        // Each call is given `checkEvery`, so an idle listener comes back to the loop condition to
        // look for Ctrl-C.
        result = listener.waitFor (checkEvery, heard);
        // Any result other than ok ends listening; it is kept for the summary and the exit status.
        if (result != ListenResult::ok)
            break;

        // The running total, not this batch's, is printed with each event.
        lost += heard.lost;
        if (heard.lost > 0 && ! json)
            context.out << "lost " << heard.lost << " (read too late: the transmitter had overwritten them)\n";
        for (const auto& event : heard.events)
        {
            if (heardCount++ == 0)
                firstSample = event.position;
            lastSample = event.position;
            context.out << (json ? eventAsJson (event, lost) : eventAsText (event, lost)) << "\n";
        }
        // Flushes only after printing, so output to a pipe appears batch by batch without flushing
        // on idle waits.
        if (! heard.events.empty() || heard.lost > 0)
            context.out << std::flush;
    }

    // A changed transmitter is reported as gone and ends with status 0, as the help text says.
    const auto gone = result == ListenResult::transmitterChanged;
    // `ok` here means the loop ended on Ctrl-C, not on a read result.
    const auto ending = gone ? "gone" : (result == ListenResult::ok ? "interrupted" : describe (result));
    if (json)
    {
        auto summary = std::make_unique<juce::DynamicObject>();
        summary->setProperty ("summary", true);
        summary->setProperty ("transmitter", number);
        summary->setProperty ("events", static_cast<juce::int64> (heardCount));
        summary->setProperty ("lost", static_cast<juce::int64> (lost));
        // With no events heard, `firstSample` and `lastSample` are null instead of a misleading 0.
        summary->setProperty ("firstSample", heardCount > 0 ? juce::var (static_cast<juce::int64> (firstSample)) : juce::var());
        summary->setProperty ("lastSample", heardCount > 0 ? juce::var (static_cast<juce::int64> (lastSample)) : juce::var());
        summary->setProperty ("ended", juce::String (ending));
        context.out << juce::JSON::toString (juce::var (summary.release()), true) << "\n";
    }
    else
    {
        context.out << (gone ? "transmitter " + juce::String (number) + " has gone; " : juce::String()) << "heard " << heardCount
                    << (heardCount == 1 ? " event" : " events");
        if (heardCount > 0)
            context.out << " (samples " << firstSample << " to " << lastSample << ")";
        context.out << ", lost " << lost << "\n";
    }
    context.out << std::flush;

    // Status 130 after Ctrl-C, 0 when the transmitter went, and 1 for any other failure.
    if (result == ListenResult::ok)
        return interrupted;
    return gone ? done : refused;
}
} // namespace keyferry::cli
