/*
 * Turns each SendResult into a fixed English text for error messages. The texts are string
 * literals, so the returned pointer stays valid for the whole run and is never freed by the
 * caller.
 */
#include "SendResult.h"

namespace keyferry
{

const char* describe (SendResult result) noexcept
{
    // Each enumerator has its own case that returns, and there is no default, so no value falls
    // through to another's text.
    switch (result)
    {
        case SendResult::ok: return "ok";
        case SendResult::noReceivers: return "no receivers: no table file (load Keyferry Receiver in a host first)";
        case SendResult::tableWrongSize: return "the table file is not 37628 bytes long";
        case SendResult::tableUnavailable: return "the table file cannot be opened or mapped";
        case SendResult::slotOutOfRange: return "slot index out of range";
        case SendResult::slotNotHeld: return "no receiver holds that slot";
        case SendResult::receiverChanged: return "the slot was claimed again by another receiver";
        case SendResult::emptyMessage: return "empty message";
        case SendResult::messageTooLarge: return "message longer than 256 bytes";
        case SendResult::notOneMessage: return "not one complete MIDI message";
        case SendResult::ringFull: return "ring full";
        case SendResult::noTransport: return "the host's transport gives no tempo and position, or did not start";
        case SendResult::transportStopped: return "the host's transport stopped";
        case SendResult::invalidNumber: return "invalid number: NaN or infinite, or a latency or patience below 0";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to SendResult.
    return "unknown result";
}

} // namespace keyferry
