/*
 * Turns command-line tokens into MIDI byte messages, each with the sample position set by the
 * latest --at before it. parseMessages walks the tokens once, reading each kind's arguments
 * through readNumber or readRawBytes. Both advance a shared index and stop at the next kind name
 * or --at, and the first error ends the walk. The kinds table serves both as the list of words
 * that end an argument run and as the help text. On any error the outcome holds no messages, only
 * the error.
 */
#include "MidiMessageParser.h"

#include <sender/MessageCheck.h>

namespace keyferry::cli
{

namespace
{
struct Kind
{
    const char* name;
    const char* arguments;
};

// Each name is also a word at which readNumber and readRawBytes stop; describeMessageKinds prints
// the rows in this order.
const Kind kinds[] = { { "note-on", "CHANNEL KEY VELOCITY" },
                       { "note-off", "CHANNEL KEY" },
                       { "cc", "CHANNEL CONTROLLER VALUE" },
                       { "program", "CHANNEL PROGRAM" },
                       { "pitch-bend", "CHANNEL VALUE (-8192 to 8191)" },
                       { "raw", "HEX BYTES... (one whole message: status byte first, up to 256)" } };

bool isKind (const juce::String& token)
{
    for (const auto& kind : kinds)
        if (token == kind.name)
            return true;
    return false;
}

// Reads one whole decimal number in [low, high] named 'what', or sets the error.
bool readNumber (const juce::StringArray& tokens, int& index, const char* what, int low, int high, int& value, juce::String& error)
{
    // A kind name or --at where a number belongs means the argument was left out, so it is
    // reported missing rather than misread.
    if (index >= tokens.size() || isKind (tokens[index]) || tokens[index] == "--at")
    {
        error = juce::String ("missing ") + what;
        return false;
    }

    const auto token = tokens[index++];
    const auto digits = token.startsWithChar ('-') ? token.substring (1) : token;

    // One optional minus, then at most nine digits, so getIntValue cannot overflow an int, since
    // 999,999,999 is below 2^31. E.g. '-8192' passes with digits '8192', while '-' or '+5' fail.
    if (digits.isEmpty() || ! digits.containsOnly ("0123456789") || digits.length() > 9)
    {
        error = juce::String (what) + " must be a whole number, got '" + token + "'";
        return false;
    }

    value = token.getIntValue();

    if (value < low || value > high)
    {
        error = juce::String (what) + " must be " + juce::String (low) + "-" + juce::String (high) + ", got " + token;
        return false;
    }

    return true;
}

juce::String hexByte (std::uint8_t byte)
{
    // E.g. 9 gives '9', padded to '09'; 0xF7 gives 'F7'.
    return juce::String::toHexString (static_cast<int> (byte)).paddedLeft ('0', 2).toUpperCase();
}

// Why the bytes are not one complete message, in the user's terms; empty when they are.
juce::String explainRawMessage (const std::vector<std::uint8_t>& bytes)
{
    const auto check = checkMessage (bytes.data(), bytes.size());
    // bytes is not empty here, because readRawBytes calls this only after reading at least one hex
    // pair.
    const auto status = bytes.front();
    const auto kind = juce::String (describeStatus (status)) + " (" + hexByte (status) + ")";
    const auto count = juce::String (static_cast<int> (bytes.size()));
    const juce::String oneEach (": one raw is one message; give each message a raw of its own");

    switch (check.fault)
    {
        case MessageFault::none:
            return {};
        case MessageFault::noStatusByte:
            return "raw message must start with a status byte (80-FF), got " + hexByte (status);
        case MessageFault::notAStart:
            return "raw message cannot start with " + hexByte (status) + ", which starts no MIDI message";
        case MessageFault::tooShort:
            return "raw " + kind + " needs " + juce::String (static_cast<int> (check.expectedSize)) + " bytes, got " + count;
        case MessageFault::tooLong:
            return "raw " + kind + " is " + juce::String (static_cast<int> (check.expectedSize)) + " bytes, got " + count + oneEach;
        case MessageFault::statusInside:
            // offendingIndex counts from 0, while the message counts bytes from 1.
            return "raw " + kind + " has a status byte (" + hexByte (bytes[check.offendingIndex]) + ") at byte "
                   + juce::String (static_cast<int> (check.offendingIndex) + 1) + " where only data bytes (00-7F) belong" + oneEach;
        case MessageFault::unterminatedSysex:
            return "raw system-exclusive message must end with F7";
        // readRawBytes has already refused no bytes and more than 256, so neither case reaches
        // here from it; both get the general text below.
        case MessageFault::empty:
        case MessageFault::tooLarge:
            break;
    }

    return "raw message is not one complete MIDI message";
}

bool readRawBytes (const juce::StringArray& tokens, int& index, std::vector<std::uint8_t>& bytes, juce::String& error)
{
    juce::String hex;
    // Tokens are joined with spaces and colons removed, up to the next kind or --at, so 'F0 7E',
    // 'F0:7E' and 'F07E' read alike.
    while (index < tokens.size() && ! isKind (tokens[index]) && tokens[index] != "--at")
        hex += tokens[index++].removeCharacters (" :");

    if (hex.isEmpty())
        error = "raw needs hexadecimal bytes";
    else if (! hex.containsOnly ("0123456789abcdefABCDEF") || hex.length() % 2 != 0)
        error = "raw bytes must be pairs of hexadecimal digits, got '" + hex + "'";
    else if (hex.length() / 2 > 256)
        error = "raw message has " + juce::String (hex.length() / 2) + " bytes, at most 256 fit in one message";
    else
    {
        for (int i = 0; i < hex.length(); i += 2)
            bytes.push_back (static_cast<std::uint8_t> (hex.substring (i, i + 2).getHexValue32()));

        // The explanation is empty for a complete message, which makes the return true.
        error = explainRawMessage (bytes);
    }

    return error.isEmpty();
}
} // namespace

juce::String describeMessageKinds()
{
    juce::String text;
    for (const auto& kind : kinds)
        text << "    " << juce::String (kind.name).paddedRight (' ', 12) << kind.arguments << "\n";
    return text;
}

ParseOutcome parseMessages (const juce::StringArray& tokens)
{
    ParseOutcome outcome;
    auto& error = outcome.error;
    // Every message takes the latest --at position, or 0 before any --at.
    std::int32_t position = 0;
    int index = 0;
    juce::String unusedAt; // the value of an --at that no message has followed yet

    while (index < tokens.size() && error.isEmpty())
    {
        const auto token = tokens[index++];
        int channel = 0, a = 0, b = 0;
        std::vector<std::uint8_t> bytes;

        // Channel 1-16 becomes the low nibble 0-15; e.g. note-on on channel 10 gives 0x90 | 9 =
        // 0x99.
        const auto status = [&] (int high) { return static_cast<std::uint8_t> (high | (channel - 1)); };
        const auto byte = [] (int value) { return static_cast<std::uint8_t> (value); };

        if (token == "--at")
        {
            // A second --at straight after one that placed nothing ends the walk. unusedAt stays
            // set, so the check after the loop reports it.
            if (unusedAt.isNotEmpty())
                break; // the --at before this one places nothing: said below

            int at = 0;
            if (readNumber (tokens, index, "sample position after --at", 0, 1 << 30, at, error))
            {
                position = at;
                // This is the number's own text, kept for the message below; after a successful
                // read it is never empty.
                unusedAt = tokens[index - 1];
            }
            continue;
        }

        unusedAt.clear();

        if (token == "note-on")
        {
            if (readNumber (tokens, index, "channel", 1, 16, channel, error) && readNumber (tokens, index, "key", 0, 127, a, error)
                && readNumber (tokens, index, "velocity", 0, 127, b, error))
                bytes = { status (0x90), byte (a), byte (b) };
        }
        else if (token == "note-off")
        {
            // Note-off is sent with velocity 0.
            if (readNumber (tokens, index, "channel", 1, 16, channel, error) && readNumber (tokens, index, "key", 0, 127, a, error))
                bytes = { status (0x80), byte (a), 0 };
        }
        else if (token == "cc")
        {
            if (readNumber (tokens, index, "channel", 1, 16, channel, error)
                && readNumber (tokens, index, "controller", 0, 127, a, error) && readNumber (tokens, index, "value", 0, 127, b, error))
                bytes = { status (0xb0), byte (a), byte (b) };
        }
        else if (token == "program")
        {
            if (readNumber (tokens, index, "channel", 1, 16, channel, error) && readNumber (tokens, index, "program", 0, 127, a, error))
                bytes = { status (0xc0), byte (a) };
        }
        else if (token == "pitch-bend")
        {
            if (readNumber (tokens, index, "channel", 1, 16, channel, error)
                && readNumber (tokens, index, "pitch-bend value", -8192, 8191, a, error))
            {
                // The value is offset to 0-16383 and split into two 7-bit data bytes, low first:
                // -8192 gives 00 00, 0 gives 00 40, and 8191 gives 7F 7F.
                const auto value = a + 8192;
                bytes = { status (0xe0), byte (value & 0x7f), byte (value >> 7) };
            }
        }
        else if (token == "raw")
        {
            readRawBytes (tokens, index, bytes, error);
        }
        else
        {
            error = "unknown message '" + token + "'";
        }

        // A failed read leaves error set, which ends the loop before this message is kept.
        if (error.isEmpty())
            outcome.messages.push_back ({ position, std::move (bytes) });
    }

    // --at places only the messages after it: one that none follows would be ignored.
    if (error.isEmpty() && unusedAt.isNotEmpty())
        error = "--at " + unusedAt + " is followed by no message: --at goes before the messages it places, e.g. --at "
                + unusedAt + " note-on 1 60 100";

    if (error.isEmpty() && outcome.messages.empty())
        error = "no message given";

    // Partial results are dropped, so a caller sees either every message or none.
    if (error.isNotEmpty())
        outcome.messages.clear();

    return outcome;
}

} // namespace keyferry::cli
