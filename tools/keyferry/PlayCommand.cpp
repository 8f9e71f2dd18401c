/*
 * Implements the play command. It strips the flags and a latency from the arguments, reads a
 * Standard MIDI File into timed events, and queues every event on a Scheduler bound to the
 * receiver's link and the block clock file. It then starts the scheduler in one of three ways:
 * following the host's transport in quarter notes, sending events as they fall due, or timed in
 * seconds. The timed start may fall back to as-due sending. It pumps the scheduler until it
 * finishes, is interrupted or fails, and in timed modes waits for the receiver to play what it was
 * given. On interrupt or failure it asks the link for silence, then prints one summary line and
 * returns an exit code.
 */
#include "CliSupport.h"
#include "PlaybackSchedule.h"

#include <protocol/clock/BlockClockFile.h>
#include <sender/Scheduler.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <unistd.h>

namespace keyferry::cli
{
namespace
{
using Clock = std::chrono::steady_clock;

// A full ring is drained within one audio block; waiting longer means the host has stopped.
constexpr auto fullRingPatience = std::chrono::seconds (2);
// Caps each wait between pumps, so an interrupt or a newly due event is noticed within 20 ms.
constexpr auto longestSleep = std::chrono::milliseconds (20);
constexpr double defaultLatencyMs = 100.0;

juce::String seconds (double value)
{
    return juce::String (value, 1) + " s";
}

// Clamps the wait to between 1 and 20 ms: 0.0003 s sleeps 1 ms, 0.5 s sleeps 20 ms, and a negative
// value sleeps 1 ms.
void sleepFor (double secondsToSleep)
{
    const auto wanted = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (secondsToSleep));
    std::this_thread::sleep_for (std::min<Clock::duration> (std::max<Clock::duration> (wanted, std::chrono::milliseconds (1)), longestSleep));
}
} // namespace

int play (const Context& context)
{
    // Flags are removed from a copy, so that only positional arguments remain for the count check
    // below.
    auto arguments = context.arguments;
    const auto quiet = arguments.contains ("--quiet");
    const auto follow = arguments.contains ("--follow");
    const auto asDue = arguments.contains ("--as-due");
    arguments.removeString ("--quiet");
    arguments.removeString ("--follow");
    arguments.removeString ("--as-due");

    if (follow && asDue)
        return context.fail (usage, "--follow and --as-due exclude each other");

    double latencyMs = defaultLatencyMs;
    if (juce::String error; ! takeMilliseconds (arguments, "--latency", latencyMs, error))
        return context.fail (usage, error);

    // After the flags are gone, exactly the file path and then the receiver must remain.
    if (arguments.size() != 2)
        return context.fail (usage, "play needs a MIDI file and a receiver, e.g. keyferry play song.mid 1");

    const auto path = juce::File::getCurrentWorkingDirectory().getChildFile (arguments[0]);
    const auto receiver = arguments[1];

    juce::MidiFile file;
    if (! path.existsAsFile())
        return context.fail (usage, "no such file: " + path.getFullPathName());
    if (! readMidiFile (path, file))
        return context.fail (usage, path.getFullPathName() + " is not a Standard MIDI File");

    // With --follow the times stay in quarter notes, so the host's tempo sets the pace; otherwise
    // the file's own tempo map turns them into seconds.
    const auto events = scheduleFromMidiFile (file, follow ? TimeUnit::quarterNotes : TimeUnit::seconds);
    // An empty quarter-note schedule from a file with a non-positive time format (SMPTE) is
    // rejected; an empty schedule from a tick-timed file passes and sends nothing.
    if (follow && events.empty() && file.getTimeFormat() <= 0)
        return context.fail (usage, "--follow needs a file timed in quarter notes, not in SMPTE frames");

    SenderTable table;
    int code = done;
    // When no link comes back, code already holds the exit code to return.
    auto link = openReceiver (context, table, receiver, code);
    if (! link)
        return code;

    BlockClockFile clocks;
    clocks.open (BlockClockFile::pathNextTo (context.tablePath), false);
    // The latency is passed in seconds: the default 100 ms becomes 0.1.
    Scheduler scheduler (*link, clocks, latencyMs / 1000.0);

    // Events the scheduler refuses are only counted, split by reason for the summary line.
    long skippedLong = 0, skippedOther = 0;
    for (const auto& event : events)
    {
        // What no ring message can carry is left out, not allowed to end the whole file.
        if (const auto added = scheduler.add (event.time, event.bytes.data(), event.bytes.size()); added != SendResult::ok)
            ++(added == SendResult::messageTooLarge ? skippedLong : skippedOther);
    }

    // Installed after queuing, so Ctrl-C is observed in the waiting and pumping loops below.
    watchForInterrupt();

    if (follow)
    {
        context.out << "waiting for the host's transport to play (Ctrl-C stops)\n" << std::flush;
        auto started = SendResult::noTransport;
        // Retries startFollowing with 0.5 while it reports noTransport, and stops on interrupt or
        // once the scheduler has switched to as-due mode, which here means the receiver has no
        // clock.
        while (! interruptRequested() && (started = scheduler.startFollowing (0.5)) == SendResult::noTransport
               && scheduler.mode() != Scheduler::Mode::asDue)
        {
        }

        if (interruptRequested())
            return interrupted;
        // A start that ended in as-due mode is reported as the missing clock; any other result is
        // described as it is.
        if (started != SendResult::ok)
            return context.fail (refused, scheduler.mode() == Scheduler::Mode::asDue
                                              ? "receiver " + receiver + " publishes no clock, which --follow needs"
                                              : juce::String (describe (started)));
        context.out << "following the host's transport from the next bar\n" << std::flush;
    }
    else if (asDue)
    {
        if (const auto started = scheduler.startAsDue(); started != SendResult::ok)
            return context.fail (refused, describe (started));
    }
    else if (const auto started = scheduler.start(); started != SendResult::ok)
    {
        return context.fail (refused, describe (started));
    }
    else if (scheduler.mode() == Scheduler::Mode::asDue)
    {
        context.err << "keyferry: receiver " << receiver << " publishes no clock: sending events as they fall due\n";
    }

    // Taken before pumping, as the total shown in the progress line.
    const auto queued = scheduler.pending();
    // Progress is drawn with carriage returns, so only when not quiet and stderr is a terminal.
    const auto showProgress = ! quiet && ::isatty (STDERR_FILENO);
    const auto start = Clock::now();
    auto lastProgress = start;
    // A default time point means "not full"; every result other than ringFull resets it.
    auto fullSince = Clock::time_point {};
    long retries = 0;
    juce::String failure;
    auto transportStopped = false;

    while (! scheduler.finished() && ! interruptRequested())
    {
        const auto result = scheduler.pump();

        if (result == SendResult::ringFull)
        {
            // ringFull results in a row are tolerated for 2 s: the first one stamps fullSince,
            // each one sleeps 1 ms, and the first one after 2 s have passed ends the run as a
            // failure.
            ++retries;
            if (fullSince == Clock::time_point {})
                fullSince = Clock::now();
            else if (Clock::now() - fullSince > fullRingPatience)
            {
                failure = "the receiver stopped taking messages (ring full)";
                break;
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
            continue;
        }

        // Any other result ends a full streak, so the patience window starts over at the next
        // ringFull.
        fullSince = {};

        // A transport stop is not a failure: it ends pumping and is noted in the summary.
        if (result == SendResult::transportStopped)
        {
            transportStopped = true;
            break;
        }

        if (result != SendResult::ok)
        {
            failure = describe (result);
            break;
        }

        // Redraws the progress line at most every 100 ms.
        if (showProgress && Clock::now() - lastProgress > std::chrono::milliseconds (100))
        {
            lastProgress = Clock::now();
            context.err << "\r" << seconds (std::chrono::duration<double> (lastProgress - start).count()) << "  events "
                        << scheduler.written() << "/" << queued << "   " << std::flush;
        }

        // Sleeps until the next write is due, clamped by sleepFor to 1-20 ms.
        sleepFor (scheduler.secondsUntilNextWrite());
    }

    // Timed, written is not yet played: the last events wait in the receiver, at most the
    // lookahead ahead, until their time.
    const auto timed = scheduler.mode() != Scheduler::Mode::asDue;
    // The wait for playback ends at the latest 2 s plus the scheduler's lookahead after pumping
    // stops.
    const auto playedBy = Clock::now() + std::chrono::seconds (2)
                          + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (Scheduler::lookaheadSeconds));
    // Waits only after a clean timed run, polling every 2 ms until the receiver has played
    // everything or the deadline passes.
    while (timed && failure.isEmpty() && ! transportStopped && ! interruptRequested()
           && ! scheduler.hasPlayedAll() && Clock::now() < playedBy)
        std::this_thread::sleep_for (std::chrono::milliseconds (2));

    if (showProgress)
        context.err << "\n";

    // Silence is requested on interrupt or failure; a transport stop is only noted in the summary.
    const auto stopped = interruptRequested() || failure.isNotEmpty();
    if (stopped)
        link->silence (clocks); // whatever was left sounding, and what waits for its time

    juce::String notes;
    if (skippedLong > 0)
        notes << ", skipped " << skippedLong << " system-exclusive " << (skippedLong == 1 ? "message" : "messages") << " longer than 256 bytes";
    if (skippedOther > 0)
        notes << ", skipped " << skippedOther << " not one complete MIDI message";
    if (transportStopped)
        notes << ", the host's transport stopped: silenced";

    // The written count is printed against all events from the file, skipped ones included.
    const auto sent = static_cast<long> (scheduler.written());
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    const auto timing = scheduler.mode() == Scheduler::Mode::asDue ? " (as they fell due)" : "";
    context.out << "sent " << sent << " of " << events.size() << " events in " << seconds (elapsed.count()) << timing << ", " << retries
                << " retries, " << scheduler.lateEvents() << " late" << notes << (stopped ? ", then asked for silence" : "") << "\n";

    // A failure decides the exit code before an interrupt does.
    if (failure.isNotEmpty())
        return context.fail (refused, failure);

    return interruptRequested() ? interrupted : done;
}
} // namespace keyferry::cli
