/*
 * Gives the commands one way to refuse: a helper that fails writes one 'keyferry: ' line to the
 * context's error stream and hands back an exit code for the caller to return. The parsers accept
 * only plain digits, so signs, exponents and spaces are refused before any conversion. Interrupts
 * are a single atomic flag that the signal handlers set and the commands' loops poll.
 */
#include "CliSupport.h"

#include <atomic>
#include <cmath>
#include <csignal>

namespace keyferry::cli
{
namespace
{
std::atomic<bool> interruptFlag { false };

// The handler only stores the flag; the waiting loops notice it on their next poll.
extern "C" void onInterrupt (int)
{
    interruptFlag.store (true);
}
} // namespace

int Context::fail (int code, const juce::String& message) const
{
    err << "keyferry: " << message << "\n";
    return code;
}

bool openTable (const Context& context, SenderTable& table, int& code)
{
    const auto result = table.open (context.tablePath);
    const auto path = juce::String (context.tablePath);
    const auto why = juce::String (table.openError());

    if (result == SendResult::ok)
        return true;

    if (result == SendResult::noReceivers)
        code = context.fail (refused, "no receivers: no table at " + path + "; load Keyferry Receiver in a host first");
    else if (result == SendResult::tableWrongSize)
        code = context.fail (refused, "the table at " + path + " is not a receiver table (" + why
                                          + ", not 37628 bytes); a receiver replaces it when it starts");
    else
        code = context.fail (refused, "cannot open or map the table at " + path + ": " + why);

    return false;
}

int slotFromReceiverNumber (const juce::String& text)
{
    // Exactly one character from 1 to 9: "0", "10" and " 1" all give -1, and "3" gives slot 2.
    if (text.length() != 1 || ! text.containsOnly ("123456789"))
        return -1;
    return text.getIntValue() - 1;
}

std::optional<double> parseDecimal (const juce::String& text)
{
    const auto digits = text.removeCharacters (".");
    // At least one digit and at most one dot: "1.5", ".5" and "2." pass, while "-1", "1e3" and
    // "1.2.3" do not, so the value is never negative.
    if (digits.isEmpty() || ! digits.containsOnly ("0123456789") || text.length() - digits.length() > 1)
        return std::nullopt;

    const auto value = text.getDoubleValue();
    if (! std::isfinite (value))
        return std::nullopt;
    return value;
}

bool takeMilliseconds (juce::StringArray& arguments, const char* name, double& value, juce::String& error)
{
    const auto index = arguments.indexOf (name);
    // An absent option succeeds and leaves 'value' as the caller set it, which is how defaults are
    // kept.
    if (index < 0)
        return true;

    // An option given as the last argument has nothing to parse and fails without a 'got' part.
    const auto parsed = index + 1 < arguments.size() ? parseDecimal (arguments[index + 1]) : std::nullopt;
    if (! parsed)
    {
        error = juce::String (name) + " needs a number of milliseconds, 0 or more, e.g. " + name + " 100"
                + (index + 1 < arguments.size() ? ", got '" + arguments[index + 1] + "'" : juce::String());
        return false;
    }

    value = *parsed;
    // Only the first occurrence and its value are removed.
    arguments.removeRange (index, 2);
    return true;
}

int parseWholeNumber (const juce::String& text, int maxDigits)
{
    // Gives -1 for empty text, for more than maxDigits characters, or for anything but digits.
    if (text.isEmpty() || text.length() > maxDigits || ! text.containsOnly ("0123456789"))
        return -1;
    return text.getIntValue();
}

std::optional<ReceiverLink> openReceiver (const Context& context, SenderTable& table,
                                                    const juce::String& receiver, int& code)
{
    // The number is checked before the table is opened, so a bad number is a usage error even when
    // no table exists.
    const auto slot = slotFromReceiverNumber (receiver);

    if (slot < 0)
    {
        code = context.fail (usage, "a receiver is a number from 1 to 9, as its window shows, got '" + receiver + "'");
        return std::nullopt;
    }

    if (! openTable (context, table, code))
        return std::nullopt;

    SendResult result {};
    auto link = table.link (slot, result);

    if (! link)
    {
        // The refusal lists the held receivers by their 1-based numbers, as the windows show them.
        juce::StringArray held;
        for (const auto& status : table.slots())
            if (status.held)
                held.add (juce::String (status.index + 1));

        code = context.fail (refused, "receiver " + receiver + " is not held by any plug-in; "
                                          + (held.isEmpty() ? juce::String ("no receiver is held")
                                                            : "held: " + held.joinIntoString (", ") + " (keyferry list shows them)"));
    }

    return link;
}

int requestSilence (const Context& context, ReceiverLink& link, const juce::String& receiver)
{
    // In ring order where the receiver reads markers: what was sent before is cancelled, what
    // is sent after plays.
    BlockClockFile clocks;
    clocks.open (BlockClockFile::pathNextTo (context.tablePath), false);
    if (const auto result = link.silence (clocks); result != SendResult::ok)
        return context.fail (refused, "could not ask receiver " + receiver + " to silence all notes: " + describe (result));

    context.out << "asked receiver " << receiver << " to silence all notes\n";
    return done;
}

void watchForInterrupt()
{
    // The flag is cleared before the handlers are installed, so an interrupt seen by an earlier
    // command does not end the next one at once.
    interruptFlag.store (false);
    std::signal (SIGINT, onInterrupt);
    std::signal (SIGTERM, onInterrupt);
}

bool interruptRequested()
{
    return interruptFlag.load();
}
} // namespace keyferry::cli
