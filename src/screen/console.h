// The console: an 80x25 colour text screen kept by the program, shown on
// the controlling terminal through ECMA-48 control sequences or, without a
// terminal, written to standard error as plain text: every row that scrolls
// off the top as it leaves, then the final screen when the run ends.
#pragma once

#include "attributes.h"
#include "screen/deferred_output.h"
#include "screen/terminal.h"

#include <csignal>
#include <cstddef>

constexpr unsigned char defaultAttribute = 7; // light grey on black

// One screen cell: a code page 437 byte and its attribute (foreground in
// bits 0 to 3, background in bits 4 to 6, blink in bit 7).
struct Cell {
    unsigned char character;
    unsigned char attribute;
};

struct Console {
    Cell cells[screenRows][screenColumns] = {};
    int column = 1; // the cursor, (1, 1) top left
    int row = 1;
    unsigned char attribute = defaultAttribute;
    Terminal terminal;
    bool transcript = false;            // no terminal: the screen goes to standard error
    DeferredOutput* deferred = nullptr; // -q: what would go to standard error and output
};

// What the run's signal handlers set, for the console to look at.
struct ConsoleSignals {
    const volatile std::sig_atomic_t* stop = nullptr; // the run is to end
    volatile std::sig_atomic_t* resized = nullptr;    // the terminal's size changed
};

// Starts the console: blank model, cursor at (1, 1), default attribute;
// opens the controlling terminal if there is one. A write to the terminal
// that blocks gives up once a stop is requested, and the terminal is sent
// nothing more; the model goes on. After a change of the terminal's size
// the next console operation reads the size and shows the model again
// (resized is cleared then).
void consoleStart(Console& console, ConsoleSignals signals);

// Starts a console that is never shown (--check, --fix-counters, and tests
// of the screen's rules).
void consoleStartHeadless(Console& console);

// Starts a console without a terminal even when there is one: its screen
// goes to standard error as plain text, as for a run without a terminal.
void consoleStartPlain(Console& console, ConsoleSignals signals);

// Starts a console that writes nothing: what a plain console (above) would
// write to standard error, and its standard-output text, are deferred instead,
// for the run to write or drop once it knows how it ends.
void consoleStartQuiet(Console& console, DeferredOutput& deferred);

// Starts a console shown on handle, a terminal of the caller's choosing (a
// test's pipe or pseudo-terminal): glyphs in UTF-8 or the ASCII fallback,
// standard-output text drawn on it or sent to standard output. False when
// it can't be used (the console is then never shown).
bool consoleStartOn(Console& console, TerminalHandle handle, bool utf8, bool stdoutIsTerminal,
                    ConsoleSignals signals = {});

void consoleClear(Console& console);
void consoleMoveTo(Console& console, int column, int row);
void consoleSetColour(Console& console, int colour);

// Console write: text at the cursor in the current colour. Line feed,
// carriage return, bell and backspace act on the cursor; every other byte
// is shown as its glyph.
void consoleWrite(Console& console, const char* text, std::size_t length);
void consolePrint(Console& console, const char* format, ...) LOTAGER_PRINTF(2, 3);

// Standard-output text: to standard output with line ends of carriage
// return and line feed. When standard output is the terminal, the text is
// shown from the console's cursor in the colours already on the screen.
// False when standard output could not take it.
bool standardOutput(Console& console, const char* text, std::size_t length);
bool standardPrint(Console& console, const char* format, ...) LOTAGER_PRINTF(2, 3);

// Plain standard-output text, as lotager's own reports write it (--check,
// --fix-counters): line ends of a line feed alone, for a file or a pipe to
// take as they are. When standard output is the terminal the text is shown
// as standardOutput shows it, and under -q it is deferred as the console's
// other standard-output text is. After a failure nothing more is written:
// the first failure stays, for the run to report once.
struct PlainOutput {
    Console* console = nullptr;
    bool failed = false;
    int error = 0; // errno of the failed write
};

void plainOutput(PlainOutput& output, const char* text, std::size_t length);
void plainPrint(PlainOutput& output, const char* format, ...) LOTAGER_PRINTF(2, 3);

// Starts a line at column 1: the cursor goes to the start of its row, or of
// the next one when its row holds anything, so that what follows has a
// line of its own.
void consoleStartLine(Console& console);

// Whether a stop request made the console give its terminal up: what the
// terminal shows is not the whole report.
bool consoleGivenUp(const Console& console);

// Ends the run's use of the console: a terminal keeps the report and the
// cursor and gets its default colour back; without a terminal the final
// screen goes to standard error (after the rows that scrolled off, which
// went there as they left).
void consoleFinish(Console& console);

// The screen as plain UTF-8 text: rows 1 to the last that holds a non-blank
// character, trailing blanks removed, each ended by a line feed. Returns the
// length, or 0 if it does not fit.
//
// Without a terminal, standard error gets each row that scrolls off the
// top by the same rule (its trailing blanks removed, a line feed), so that
// the transcript of a run holds the whole report, and a killed run still
// leaves its top there.
std::size_t screenText(const Console& console, char* out, std::size_t size);
