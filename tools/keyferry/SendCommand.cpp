/*
 * Implements the send and panic commands. send parses every message token after the receiver
 * before opening anything, then hands all the messages to the receiver's link in one call and, on
 * failure, reports how many were accepted. panic asks either one named receiver or each slot in
 * the table whose link can be had for silence through requestSilence, and returns refused if any
 * request fails or none is made.
 */
#include "CliSupport.h"
#include "MidiMessageParser.h"

namespace keyferry::cli
{
int send (const Context& context)
{
    if (context.arguments.isEmpty())
        return context.fail (usage, "send needs a receiver and a message, e.g. keyferry send 1 note-on 1 60 100");

    // The first token names the receiver; the rest are the message text.
    auto tokens = context.arguments;
    const auto receiver = tokens[0];
    tokens.remove (0);

    // The whole command line is checked before anything is sent.
    const auto parsed = parseMessages (tokens);
    if (parsed.error.isNotEmpty())
        return context.fail (usage, parsed.error);

    SenderTable table;
    int code = done;
    auto link = openReceiver (context, table, receiver, code);
    if (! link)
        return code;

    // Each entry points into the byte vectors of parsed.messages, which stay alive until the send
    // below.
    std::vector<OutgoingMessage> outgoing;
    for (const auto& message : parsed.messages)
        outgoing.push_back ({ message.samplePosition, message.bytes.data(), message.bytes.size() });

    std::size_t accepted = 0;
    // accepted reports how many messages went through, even when the result is a failure.
    const auto result = link->send (outgoing.data(), outgoing.size(), accepted);

    if (result != SendResult::ok)
        return context.fail (refused, juce::String ("sent ") + juce::String ((int) accepted) + " of " + juce::String ((int) outgoing.size())
                                          + " messages: " + describe (result));

    context.out << "sent " << accepted << (accepted == 1 ? " message" : " messages") << " to receiver " << receiver << "\n";
    return done;
}

int panic (const Context& context)
{
    auto arguments = context.arguments;
    const auto all = arguments.contains ("--all");
    arguments.removeString ("--all");

    // Accepts only --all with no receiver, or one receiver without --all: "--all 3" fails, and so
    // does an empty command.
    if (all == (arguments.size() == 1) || arguments.size() > 1)
        return context.fail (usage, "panic needs one receiver (1-9) or --all");

    SenderTable table;
    int code = done;

    if (! all)
    {
        auto link = openReceiver (context, table, arguments[0], code);
        if (! link)
            return code;

        return requestSilence (context, *link, arguments[0]);
    }

    if (! openTable (context, table, code))
        return code;

    int asked = 0, failed = 0;
    for (const auto& status : table.slots())
    {
        SendResult result {};
        // Slots whose link cannot be had are skipped and counted neither way.
        if (auto link = table.link (status.index, result))
            ++(requestSilence (context, *link, juce::String (status.index + 1)) == done ? asked : failed);
    }

    if (failed > 0)
        return refused;

    // If no slot gave a link, nothing was asked, and this is a failure.
    return asked > 0 ? done : context.fail (refused, "no receiver is held");
}
} // namespace keyferry::cli
