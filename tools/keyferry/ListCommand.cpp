/*
 * Shows the receiver slots, either as a fixed-width table or as a JSON array. Each row combines
 * what the table reports for the slot with what the holder records say about the process holding
 * it. The holder file is opened without checking the result, so `list` still prints the slots when
 * those records do not open.
 */
#include "CliSupport.h"

#include <protocol/holders/HolderFile.h>

namespace keyferry::cli
{
namespace
{
// Any holder without a recorded process, and any liveness other than alive or gone, is shown as
// "unknown".
const char* describeLiveness (const HolderFile::Holder& holder)
{
    if (! holder.recorded)
        return "unknown";
    if (holder.liveness == Liveness::alive)
        return "alive";
    return holder.liveness == Liveness::gone ? "gone" : "unknown";
}
} // namespace

int list (const Context& context)
{
    auto arguments = context.arguments;
    // `--json` may stand anywhere; `removeString` takes out every copy, so anything left over is
    // an unexpected argument.
    const auto json = arguments.contains ("--json");
    arguments.removeString ("--json");
    if (! arguments.isEmpty())
        return context.fail (usage, "list takes no arguments but --json, got '" + arguments[0] + "'");

    SenderTable table;
    int code = done;
    if (! openTable (context, table, code))
        return code;

    const auto slots = table.slots();
    HolderFile holders;
    holders.open (HolderFile::pathNextTo (context.tablePath), false);

    if (json)
    {
        juce::Array<juce::var> rows;
        for (const auto& slot : slots)
        {
            auto row = std::make_unique<juce::DynamicObject>();
            // Receivers are numbered from 1, the numbers users type elsewhere: slot index 0 is
            // receiver 1.
            row->setProperty ("receiver", slot.index + 1);
            row->setProperty ("held", slot.held);
            row->setProperty ("name", juce::String (slot.name));
            row->setProperty ("id", juce::String (slot.id));
            row->setProperty ("unreadBytes", static_cast<int> (slot.unreadBytes));
            const auto holder = holders.holderOf (*table.image(), slot.index);
            // The liveness is null for a free slot, while `holderProcess` appears whenever a
            // process is recorded, held or not.
            row->setProperty ("holder", slot.held ? juce::var (describeLiveness (holder)) : juce::var());
            row->setProperty ("holderProcess", holder.recorded ? juce::var (static_cast<juce::int64> (holder.processId)) : juce::var());
            rows.add (juce::var (row.release()));
        }
        context.out << juce::JSON::toString (juce::var (rows), true) << "\n";
        return done;
    }

    context.out << "RECEIVER  STATE  NAME              ID                                UNREAD  HOLDER\n";
    for (const auto& slot : slots)
    {
        // Empty names and identifiers print as "-" so every row has a word in each column.
        const auto name = slot.name.empty() ? juce::String ("-") : juce::String (slot.name);
        const auto id = slot.id.empty() ? juce::String ("-") : juce::String (slot.id);
        const auto holder = holders.holderOf (*table.image(), slot.index);
        // A held slot reads like "process 4321 alive", or just "unknown" with no recorded process;
        // a free slot reads "-".
        const auto holderText = ! slot.held ? juce::String ("-")
                                            : (holder.recorded ? "process " + juce::String (static_cast<juce::int64> (holder.processId)) + " " : juce::String())
                                                  + describeLiveness (holder);
        // Widths 10, 7, 18, 34 and 8 match the heading's columns; `paddedRight` never truncates,
        // so a longer name or identifier pushes the rest of its row right.
        context.out << juce::String (slot.index + 1).paddedRight (' ', 10) << (slot.held ? "held   " : "free   ")
                    << name.paddedRight (' ', 18) << id.paddedRight (' ', 34) << juce::String (slot.unreadBytes).paddedRight (' ', 8)
                    << holderText << "\n";
    }
    return done;
}
} // namespace keyferry::cli
