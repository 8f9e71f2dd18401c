/*
 * Frees a receiver slot only when the holder records next to the table show that its holding
 * process has ended. The argument is checked and turned into a slot index, and the table is
 * opened. The holder file is then opened and the claim's holder is read. `freeIfGone` decides, and
 * each of its outcomes gets its own message and exit code.
 */
#include "CliSupport.h"

#include <protocol/holders/HolderFile.h>

namespace keyferry::cli
{
int freeSlot (const Context& context)
{
    // Exactly one argument: a missing receiver and extra words are both usage errors.
    if (context.arguments.size() != 1)
        return context.fail (usage, "free needs one receiver (1-9), e.g. keyferry free 3");

    const auto receiver = context.arguments[0];
    const auto index = slotFromReceiverNumber (receiver);
    if (index < 0)
        return context.fail (usage, "a receiver is a number from 1 to 9, as keyferry list shows, got '" + receiver + "'");

    SenderTable table;
    int code = done;
    if (! openTable (context, table, code))
        return code;

    HolderFile holders;
    // Without holder records nothing shows the holder has ended, so the slot is refused rather
    // than freed.
    if (! holders.open (HolderFile::pathNextTo (context.tablePath), false))
        return context.fail (refused, "receiver " + receiver + " is left alone: no holder records next to the table "
                                          "(no receiver of this version has claimed a slot there yet)");

    // The holder is read before `freeIfGone` runs, so the messages below name the process the
    // outcome was judged on.
    const auto holder = holders.holderOf (*table.image(), index);
    const auto process = "process " + juce::String (static_cast<juce::int64> (holder.processId));

    switch (holders.freeIfGone (*table.image(), index))
    {
        case HolderFile::FreeOutcome::freed:
            context.out << "freed receiver " << receiver << ": its holder, " << process << ", has ended\n";
            return done;
        case HolderFile::FreeOutcome::notHeld:
            return context.fail (refused, "receiver " + receiver + " is not held");
        case HolderFile::FreeOutcome::alive:
            return context.fail (refused, "receiver " + receiver + " is left alone: its holder, " + process + ", is running");
        case HolderFile::FreeOutcome::busy:
            return context.fail (refused, "receiver " + receiver + " is left alone: another process is freeing slots; try again");
        // `unknown` leaves the switch for the refusal below, which explains why the holder could
        // not be judged.
        case HolderFile::FreeOutcome::unknown:
            break;
    }

    // The detail depends on whether a process was recorded: a recorded one is named; otherwise the
    // claim itself names no process.
    return context.fail (refused, "receiver " + receiver + " is left alone: whether its holder runs cannot be told from here ("
                                      + (holder.recorded ? process + " of another boot or PID namespace, or judged from a /proc or boot time "
                                                                       "that cannot be relied on"
                                                         : juce::String ("no record names a process for this claim"))
                                      + ")");
}
} // namespace keyferry::cli
