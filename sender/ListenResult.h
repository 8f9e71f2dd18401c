#pragma once

namespace keyferry
{

// What a listening call did. A listener never changes the transmitters' file.
enum class ListenResult
{
    ok,
    noTransmitters,     // no transmitters.dat: no transmitter has run yet
    fileUnavailable,    // something at its path that is not a transmitter file of this version
    slotOutOfRange,     // slot index not 0 ... 8
    slotNotHeld,        // no transmitter holds the slot
    notAttached,        // the listener is not attached to a transmitter
    transmitterChanged  // the transmitter attached to has released its slot (another may hold it now)
};

// A short English description, for error messages.
const char* describe (ListenResult result) noexcept;

} // namespace keyferry
