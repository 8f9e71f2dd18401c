#pragma once

#include <sender/SenderTable.h>

#include <juce_core/juce_core.h>

#include <optional>
#include <ostream>

namespace keyferry::cli
{
enum ExitCode
{
    done = 0,
    refused = 1,
    usage = 2,
    interrupted = 130
};

// What every command gets: its own arguments, the streams, and the table path (--table).
struct Context
{
    juce::StringArray arguments;
    std::ostream& out;
    std::ostream& err;
    std::string tablePath;

    // Prints "keyferry: <message>" to err and returns the exit code.
    int fail (int code, const juce::String& message) const;
};

// Opens the table; on failure prints what to do and returns false with 'code' set.
bool openTable (const Context& context, SenderTable& table, int& code);

// "1" ... "9" to a slot index; -1 if the text is not a receiver number.
int slotFromReceiverNumber (const juce::String& text);

// A number of 0 or more written in decimal digits with at most one point ("100", "2.5"), as a
// finite double; nothing for a sign, an exponent, "nan", "inf", or more digits than a double
// holds.
std::optional<double> parseDecimal (const juce::String& text);

// Takes "--name MILLISECONDS" out of the arguments, leaving 'value' as it was where there is
// none; false, with 'error' saying why, for a value that is missing or not a finite number of 0
// or more.
bool takeMilliseconds (juce::StringArray& arguments, const char* name, double& value, juce::String& error);

// A whole number of at most 'maxDigits' decimal digits and nothing else, so that reading it
// cannot overflow; -1 for anything else.
int parseWholeNumber (const juce::String& text, int maxDigits);

// Checks the receiver number the user gave (1-9), opens the table and links to that receiver;
// prints why not (listing the held receivers) and sets 'code' when it cannot.
std::optional<ReceiverLink> openReceiver (const Context& context, SenderTable& table,
                                                    const juce::String& receiver, int& code);

// Asks the linked receiver to silence all notes and says so; a failed request (the receiver
// went away meanwhile) is reported and refused.
int requestSilence (const Context& context, ReceiverLink& link, const juce::String& receiver);

// Ctrl-C handling for the long-running commands.
void watchForInterrupt();
bool interruptRequested();

using Command = int (*) (const Context&);
int list (const Context&);
int send (const Context&);
int panic (const Context&);
int play (const Context&);
int bridge (const Context&);
int freeSlot (const Context&);
int osc (const Context&);
int listen (const Context&);
} // namespace keyferry::cli
