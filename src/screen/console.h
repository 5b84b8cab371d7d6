// The console: an 80x25 colour text screen kept by the program, shown on
// the controlling terminal through ECMA-48 control sequences or, without a
// terminal, written to standard error as plain text when the run ends.
#pragma once

#include <cstddef>

constexpr int screenColumns = 80;
constexpr int screenRows = 25;
constexpr unsigned char defaultAttribute = 7; // light grey on black

// One screen cell: a code page 437 byte and its attribute (foreground in
// bits 0 to 3, background in bits 4 to 6, blink in bit 7).
struct Cell {
    unsigned char character;
    unsigned char attribute;
};

// What the terminal shows and where its cursor is, so that only changes are
// sent to it.
struct TerminalView {
    int fd = -1;      // the controlling terminal; -1 without one
    bool utf8 = true; // glyphs in UTF-8, or the ASCII fallback
    bool stdoutIsTerminal = false;
    bool anchored = false; // the terminal's top 25 rows show the model
    int column = 0;        // the terminal's cursor, 0 when not known
    int row = 0;
    int foreground = -1; // colour last sent, -1 when none
    bool broken = false; // a write failed: the terminal is given up
    std::size_t pending = 0;
    char output[4096] = {};
};

struct Console {
    Cell cells[screenRows][screenColumns] = {};
    int column = 1; // the cursor, (1, 1) top left
    int row = 1;
    unsigned char attribute = defaultAttribute;
    TerminalView terminal;
};

// Starts the console: blank model, cursor at (1, 1), default attribute;
// opens the controlling terminal if there is one.
void consoleStart(Console& console);

// Starts a console without a terminal: its screen goes to standard error as
// plain text when the run ends (--plain, and tests of the screen's rules).
void consoleStartHeadless(Console& console);

void consoleClear(Console& console);
void consoleMoveTo(Console& console, int column, int row);
void consoleSetColour(Console& console, int colour);

// Console write: text at the cursor in the current colour. Line feed,
// carriage return, bell and backspace act on the cursor; every other byte
// is shown as its glyph.
void consoleWrite(Console& console, const char* text, std::size_t length);
void consolePrint(Console& console, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Standard-output text: to standard output with line ends of carriage
// return and line feed. When standard output is the terminal, the text is
// shown from the console's cursor in the colours already on the screen.
// False when standard output could not take it.
bool standardOutput(Console& console, const char* text, std::size_t length);
bool standardPrint(Console& console, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Ends the run's use of the console: a terminal keeps the report and the
// cursor and gets its default colour back; without a terminal the final
// screen goes to standard error.
void consoleFinish(Console& console);

// The screen as plain UTF-8 text: rows 1 to the last that holds a non-blank
// character, trailing blanks removed, each ended by a line feed. Returns the
// length, or 0 if it does not fit.
std::size_t screenText(const Console& console, char* out, std::size_t size);
