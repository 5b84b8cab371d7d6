// The terminal behind the console: ECMA-48 control sequences written to it,
// with what the terminal shows kept track of so that only changes are sent.
// This module alone talks to the operating system for the screen: the
// process's terminal and its size, the terminal's character set and
// whether it is to get colour, and the writes to it (standard output and
// standard error are the process's: process/process.h). It does so through
// the few calls of terminal_system.h, which each system implements in a
// file of its own (terminal_posix.cpp, terminal_windows.cpp); what is said
// here holds on every system.
//
// Once the screen has been cleared the terminal shows the model through a
// window that fits it. A terminal of at least 80 columns and 25 rows shows
// the whole model in its top left corner. With fewer rows the window's
// bottom is the lowest row the cursor has been on since the clear, so that
// the cursor's row is on the terminal and, once the report reaches row 25,
// the window is the model's bottom rows. With fewer columns each row is cut
// at the terminal's width, automatic wrap turned off while the program
// draws.
//
// What moves up in the window moves up on the terminal: when the model
// scrolls, or the window moves down to follow the cursor, the terminal's
// shown rows are scrolled as far and only the rows that came in at their
// bottom are drawn, so that the rows leaving the top go into the
// terminal's scrollback in the order the report wrote them.
#pragma once

#include "stop_request.h"

#include <csignal>
#include <cstddef>
#include <cstdint>

// The size of the screen that the program keeps and the terminal shows.
constexpr int screenColumns = 80;
constexpr int screenRows = 25;

// The terminal as the operating system knows it (a descriptor, a console
// handle): what it holds is read by the system's own file alone.
struct TerminalHandle {
    std::intptr_t system = 0;
    bool open = false; // false: no terminal
};

struct Terminal {
    TerminalHandle handle; // where the sequences go
    bool utf8 = true;      // glyphs in UTF-8, or the ASCII fallback
    bool colour = true;    // colours sent; NO_COLOR asks for none
    bool stdoutIsTerminal = false;
    bool anchored = false; // the screen was cleared: the window shows the model
    int columns = 0;       // the terminal's size, 0 when not known
    int rows = 0;
    int top = 1;          // the model's row on the terminal's first row
    int reached = 1;      // the lowest row the model's cursor has been on
    bool wrapOff = false; // automatic wrap turned off, to be turned on at the end
    int column = 0;       // the terminal's cursor, 0 when not known
    int row = 0;
    int foreground = -1;  // colour last sent, -1 when none
    bool broken = false;  // a write failed: the terminal is given up
    bool stalled = false; // a write blocked after a stop request: given up
    const volatile std::sig_atomic_t* stop = nullptr; // set when the run is to end
    volatile std::sig_atomic_t* resized = nullptr;    // set when the size changed
    std::size_t pending = 0;
    char output[4096] = {};
};

// Opens the process's own terminal (on POSIX systems the controlling
// terminal, on Windows the console attached to the process), whatever
// standard output is redirected to; false when the process has none, or
// when the terminal takes no control sequences (on POSIX systems: TERM is
// "dumb", or not set; on Windows: TERM is "dumb", or the console has no VT
// processing), so that the screen goes to standard error as without one.
// With NO_COLOR set and not empty, no colour is sent. Its writes do not
// block: while the terminal takes nothing (output suspended, nobody
// reading) they wait for it until a stop is requested, and then the
// terminal is given up.
bool terminalOpen(Terminal& terminal);

// Uses handle as the terminal (a test's pipe or pseudo-terminal: see
// terminal_posix.h and terminal_windows.h), its writes made non-blocking
// like those of the process's own terminal; terminalFinish closes it. False
// when it can't be used so.
bool terminalAttach(Terminal& terminal, TerminalHandle handle, bool utf8, bool stdoutIsTerminal);

bool terminalPresent(const Terminal& terminal);

// Whether standard-output text is to be drawn on the terminal instead of
// written to standard output: standard output is this terminal and the
// terminal has not failed. A terminal given up after a stop keeps it, so
// that nothing more is written to it.
bool terminalTakesStandardOutput(const Terminal& terminal);

// Clears the terminal and anchors the model to it, the window at its top.
void terminalClear(Terminal& terminal);

// Notes that the model's cursor is on row. When the window had to move
// down for it, the terminal has been scrolled up as far, the rows leaving
// its top going into its scrollback; returns the first row of the model
// that is to be shown again, from there to the bottom, 0 for none.
int terminalFollow(Terminal& terminal, int row);

// The model has scrolled up a row, its cursor on the bottom row: the
// terminal scrolls with it, its top row going into its scrollback, and the
// returned row of the model, its bottom one, is to be shown again (0 for
// none: before the model is anchored, an index is all it takes).
int terminalScroll(Terminal& terminal);

// After a change of size has been signalled: reads the size again and, once
// anchored, clears the terminal for the model to be shown again through the
// new window (true).
bool terminalResize(Terminal& terminal);

// Shows a model cell, at its place in the window once anchored, at the
// terminal's cursor before that; a cell outside the window is not sent.
void terminalCell(Terminal& terminal, int column, int row, unsigned char character,
                  unsigned char attribute);

// Cursor movements of the model, sent as they are while the terminal is
// not anchored (once it is, the cursor is placed by position).
void terminalReturn(Terminal& terminal);
void terminalBackspace(Terminal& terminal);
void terminalIndex(Terminal& terminal);
void terminalBell(Terminal& terminal);

// Brings the terminal's cursor to the model's and sends what is pending.
void terminalCursor(Terminal& terminal, int column, int row);

// Leaves the cursor at the model's, gives the terminal its default colour
// and its automatic wrap back if they were changed, and closes it. A
// terminal that was sent nothing is sent nothing now either.
void terminalFinish(Terminal& terminal, int column, int row);

// A change of the terminal's size sets *resized; the calls that the signal
// interrupts go on. False when it could not be set up.
bool catchWindowChanges(volatile std::sig_atomic_t* resized);
