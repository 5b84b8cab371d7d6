// What the terminal asks of the operating system, and all that it asks: a
// few calls, each answering whether it worked, implemented once for each
// system in a file of its own (terminal_posix.cpp, terminal_windows.cpp).
// terminal.cpp keeps what every system shares (the control sequences, the
// window, the colours, the buffering, what a stop request does to the
// writes) and reaches the system through these alone. Private to the
// terminal module.
#pragma once

#include "screen/terminal.h"

#include <csignal>
#include <cstddef>

// What the system says of the terminal it opened.
struct TerminalTraits {
    bool utf8 = false;             // it shows UTF-8; else the ASCII fallback
    bool colour = false;           // colour is wanted on it
    bool stdoutIsTerminal = false; // standard output is this terminal
};

// Opens the process's own terminal for writes that never block, whatever
// the standard streams are redirected to, and says what it is. False,
// handle and traits untouched, when there is none or when it takes no
// control sequences.
[[nodiscard]] bool systemOpenTerminal(TerminalHandle& handle, TerminalTraits& traits);

// Makes the writes to a terminal of the caller's choosing never block.
[[nodiscard]] bool systemAdoptTerminal(TerminalHandle handle);

// The terminal's size; false when it does not say.
[[nodiscard]] bool systemTerminalSize(TerminalHandle handle, int& columns, int& rows);

// How a write went: some of the data taken (how much is in taken), none
// because the terminal takes nothing for now, or a failure, which gives the
// terminal up.
enum class SystemWrite { taken, full, failed };

// Writes what the terminal takes of data at once, never waiting: taken,
// full or failed; a signal in between is no reason to stop. Where a
// terminal's write can't be made to return at once (a Windows console), it
// waits for as long as the terminal takes nothing, until a short grace
// after a stop request runs out, and then says full.
[[nodiscard]] SystemWrite systemWriteTerminal(TerminalHandle handle, const char* data,
                                              std::size_t length, std::size_t& taken);

// Waits for the terminal to take more, for up to milliseconds; true also
// when the time ran out or a signal cut the wait short. False when it
// could not wait.
[[nodiscard]] bool systemAwaitTerminal(TerminalHandle handle, int milliseconds);

// Closes the terminal; false when the system says that the close failed.
[[nodiscard]] bool systemCloseTerminal(TerminalHandle handle);

// From now on a change of the terminal's size sets *changed, and the calls
// that it interrupts go on.
[[nodiscard]] bool systemCatchWindowChanges(volatile std::sig_atomic_t* changed);
