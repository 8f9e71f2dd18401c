/*
 * Turns a `keyferry` command line into an exit status. `--table PATH` is taken out first, from
 * anywhere in the arguments. An empty line or a help word prints the general help. Otherwise the
 * first argument picks an entry of `subcommands`, whose name is removed before its function runs
 * with a `Context`. The same table supplies the per-command usage lines and summaries for both
 * help texts, so a command added there appears in dispatch and help together.
 */
#include "KeyferryCli.h"

#include "CliSupport.h"
#include "MidiMessageParser.h"

#include <sender/MappedTableFile.h>

#include <ostream>

namespace keyferry::cli
{

namespace
{
// One row of the command table: the word typed, the function it runs, a one-line summary for the
// general help, and the usage line for its own help.
struct Subcommand
{
    const char* name;
    Command run;
    const char* summary;
    const char* usage;
};

// Order here is both the listing order of `keyferry --help` and the order in which `runKeyferry`
// compares the first argument.
const Subcommand subcommands[] = {
    { "list", list, "show the nine receiver slots", "keyferry list [--json]" },
    { "send", send, "send MIDI messages to a receiver", "keyferry send RECEIVER [--at SAMPLE] MESSAGE... " },
    { "panic", panic, "ask receivers to silence all notes", "keyferry panic RECEIVER | --all" },
    { "play", play, "play a Standard MIDI File into a receiver in real time", "keyferry play FILE.mid RECEIVER [--latency MS] [--follow | --as-due] [--quiet]" },
    { "bridge", bridge, "forward a live MIDI input port into a receiver at a constant latency",
      "keyferry bridge RECEIVER [--port NAME] [--latency MS | --as-due]" },
    { "osc", osc, "play OSC messages and time-tagged bundles into receivers", "keyferry osc [RECEIVER] [--port N] [--listen ADDRESS] [--latency MS | --as-due]" },
    { "listen", listen, "print a transmitter's MIDI events with their samples and times", "keyferry listen TRANSMITTER [--json] [--from-start] [--wait]" },
    { "free", freeSlot, "free a receiver whose host ended without letting go", "keyferry free RECEIVER" },
};

// Every command's help starts with its usage and summary; the commands handled below add a longer
// description, and any other command, such as `panic`, gets those two lines only.
juce::String subcommandHelp (const Subcommand& command)
{
    juce::String text;
    text << "usage: " << command.usage << "\n" << command.summary << ".\n";

    // Names are compared as strings, since `command.name` is a `const char*`.
    if (juce::String (command.name) == "send")
        text << "\nRECEIVER is 1-9, a receiver that keyferry list shows as held (the plug-in's window shows its\n"
             << "number too, but a restored project can show a saved name that is not its receiver).\n"
             << "MESSAGE is one of:\n"
             << describeMessageKinds() << "Channels are 1-16. --at SAMPLE sets the sample offset, within the receiver's next\n"
             << "audio block, of the messages after it (default 0). Example:\n"
             << "    keyferry send 1 note-on 1 60 100 --at 256 note-off 1 60\n";
    else if (juce::String (command.name) == "play")
        text << "\nPlaces every event on its exact sample in the receiver's track, --latency MS (default 100)\n"
             << "after it starts, following the host's audio clock; honours the file's tempo map. A\n"
             << "receiver that publishes no clock gets each event as it falls due instead. --follow waits\n"
             << "for the host's transport to play, starts at the next bar and plays the file's beats at\n"
             << "the host's tempo (the file's own tempo map is ignored); when the transport stops it\n"
             << "silences the receiver. --as-due sends each event as it falls due on this machine's clock,\n"
             << "at the start of the receiver's next block, as for a receiver without a clock. Reports\n"
             << "events that came out late. On Ctrl-C it stops and asks the receiver to silence all notes.\n";
    else if (juce::String (command.name) == "bridge")
        text << "\nCreates a MIDI input port (default name 'Keyferry Bridge') that other programs connect\n"
             << "to, and forwards what arrives until Ctrl-C. Each message plays a constant latency after\n"
             << "it arrived, on the receiver's sample for that moment, instead of anywhere up to a block\n"
             << "late: by default one of the receiver's blocks + 2 ms (12.7 ms at 512 samples and 48000 Hz),\n"
             << "taken from its clock at start and printed; --latency MS sets it. --as-due sends each\n"
             << "message as it comes, to play at the start of the receiver's next block, as the bridge\n"
             << "does for a receiver that publishes no clock or does not read play-at markers.\n";
    else if (juce::String (command.name) == "list")
        text << "\nShows each slot's receiver number, whether a plug-in holds it, its name, identifier, the\n"
             << "bytes it has not read yet, and the holding process: alive, gone (it ended without letting\n"
             << "go), or unknown (it cannot be told from here). --json prints the same as a JSON array.\n";
    else if (juce::String (command.name) == "osc")
        text << "\nListens for OSC over UDP (127.0.0.1:9000 unless --listen and --port say otherwise) until\n"
             << "Ctrl-C, whether receivers are held yet or not. /keyferry/N/KIND plays into receiver N (1-9),\n"
             << "/keyferry/KIND into RECEIVER. KIND:\n"
             << "    note_on CHANNEL KEY VELOCITY    note_off CHANNEL KEY [VELOCITY]    cc CHANNEL CONTROLLER VALUE\n"
             << "    program CHANNEL PROGRAM         pitch_bend CHANNEL VALUE (-8192 to 8191)\n"
             << "    raw BLOB (one MIDI message)     panic\n"
             << "Numbers are int32 or float32, channels 1-16. A bundle tagged with a moment ahead plays on\n"
             << "the receiver's sample for that moment; one already past plays at once. A message without a\n"
             << "time tag (on its own, or in a bundle tagged \"immediately\") plays a fixed latency after it\n"
             << "arrived, on the receiver's sample for that moment, so that each is as late as the others:\n"
             << "the receiver's block length plus 2 ms unless --latency MS sets it for all (said when first\n"
             << "used). --as-due plays them as soon as they can instead, at the start of the receiver's next\n"
             << "block. Samples come from the block clock a receiver publishes; one without a clock gets\n"
             << "everything as soon as it can. Each receiver has a queue of its own: one that stops reading\n"
             << "holds back its own messages only. A status line says what was sent, how many the receivers\n"
             << "counted as late, and what was dropped and why; what comes for a number no receiver holds\n"
             << "is dropped as receiver not held, until a receiver claims it.\n";
    else if (juce::String (command.name) == "listen")
        text << "\nPrints each MIDI event that Keyferry Transmitter number TRANSMITTER (1-9, as its window\n"
             << "shows) publishes, until Ctrl-C: its sample on the transmitter's count, when it sounds on\n"
             << "this machine's monotonic clock (seconds), the host's bar and beat where the host gives\n"
             << "them, the events lost so far (read too late: a listener that falls behind loses the\n"
             << "oldest) and the message. --json prints one JSON object per line instead: sample, nanos,\n"
             << "block, offset, quarterNotes, bar, beat, tempo, playing, hostSample, sampleRate, lost,\n"
             << "bytes, event (null where unknown). --from-start prints what the transmitter still holds\n"
             << "from the start of its claim first; --wait waits for the transmitter to appear. Ends with\n"
             << "a summary, on Ctrl-C (status 130) or when the transmitter goes (status 0).\n";
    else if (juce::String (command.name) == "free")
        text << "\nFrees the slot only if its holding process has provably ended, as a receiver's next claim\n"
             << "would; a running holder, or one that cannot be judged, is left alone.\n";

    return text;
}
} // namespace

// Lists each command from `subcommands`, then the options and exit statuses common to all.
juce::String keyferryHelp()
{
    juce::String text;
    text << "usage: keyferry [--table PATH] COMMAND [ARGUMENTS]\n"
         << "Sends MIDI to Keyferry Receiver plug-ins through their shared table file, and hears\n"
         << "Keyferry Transmitter plug-ins.\n\n";

    // Names are padded to 8 characters; the longest name has 6, so each summary starts in the same
    // column.
    for (const auto& command : subcommands)
        text << "    " << juce::String (command.name).paddedRight (' ', 8) << command.summary << "\n";

    text << "\n--table PATH uses another table file than ~/.config/Keyferry/receivers.dat (and, for listen,\n"
         << "the transmitters.dat next to it).\n"
         << "keyferry COMMAND --help tells more. Exit status: 0 done, 1 refused (no table, receiver not\n"
         << "held, ring full), 2 wrong command line, 130 interrupted.\n";
    return text;
}

// Returns an empty string for a name not in `subcommands`, which lets a caller tell an unknown
// command from a known one.
juce::String keyferryHelp (const juce::String& command)
{
    for (const auto& subcommand : subcommands)
        if (command == subcommand.name)
            return subcommandHelp (subcommand);
    return {};
}

// Arguments exclude the program name: `arguments[0]` is taken to be the command once `--table` is
// gone.
int runKeyferry (const juce::StringArray& argumentsIn, std::ostream& out, std::ostream& err)
{
    // A copy, because `--table` and the command name are removed before the command sees its
    // arguments.
    auto arguments = argumentsIn;
    std::string tablePath = MappedTableFile::defaultPath();

    // Searched over the whole line, so `keyferry send 1 --table t.dat note-on 1 60 100` leaves
    // `send 1 note-on 1 60 100`; only the first `--table` is taken.
    if (const auto index = arguments.indexOf ("--table"); index >= 0)
    {
        // `--table` as the last argument has no path after it and is a usage error.
        if (index + 1 >= arguments.size())
        {
            err << "keyferry: --table needs a path\n";
            return usage;
        }
        tablePath = arguments[index + 1].toStdString();
        arguments.removeRange (index, 2);
    }

    // A bare `keyferry` is a mistake: help goes to err with status 2, while an explicit help
    // request goes to out with status 0.
    if (arguments.isEmpty() || arguments[0] == "--help" || arguments[0] == "-h" || arguments[0] == "help")
    {
        (arguments.isEmpty() ? err : out) << keyferryHelp();
        return arguments.isEmpty() ? usage : done;
    }

    for (const auto& command : subcommands)
    {
        if (arguments[0] != command.name)
            continue;

        // Drops the command name so `Context::arguments` holds only that command's own arguments.
        arguments.remove (0);

        // `--help` or `-h` anywhere among the command's arguments wins, so `keyferry send 1
        // note-on 1 60 100 --help` prints help and sends nothing.
        if (arguments.contains ("--help") || arguments.contains ("-h"))
        {
            out << subcommandHelp (command);
            return done;
        }

        // The context refers to this function's local `arguments` and streams, so it is valid only
        // during `run`.
        const Context context { arguments, out, err, tablePath };
        return command.run (context);
    }

    // Reached only when no entry of `subcommands` matched the first argument.
    err << "keyferry: unknown command '" << arguments[0] << "'; try keyferry --help\n";
    return usage;
}

} // namespace keyferry::cli
