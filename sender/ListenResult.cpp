/*
 * Maps each ListenResult to a fixed English text meant for error messages.
 */
#include "ListenResult.h"

namespace keyferry
{

const char* describe (ListenResult result) noexcept
{
    switch (result)
    {
        case ListenResult::ok: return "ok";
        case ListenResult::noTransmitters: return "no transmitters: no Keyferry Transmitter has run yet";
        case ListenResult::fileUnavailable: return "the transmitters' file is of another version, damaged or unreadable";
        case ListenResult::slotOutOfRange: return "transmitter number out of range (1-9)";
        case ListenResult::slotNotHeld: return "no transmitter holds that number";
        case ListenResult::notAttached: return "not listening to a transmitter";
        case ListenResult::transmitterChanged: return "the transmitter has gone (its number was released)";
    }
    // Reached only for a value that matches no enumerator, such as an integer cast to
    // ListenResult.
    return "unknown result";
}

} // namespace keyferry
