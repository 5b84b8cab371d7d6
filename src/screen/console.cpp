#include "screen/console.h"

#include "process/process.h"
#include "screen/cp437.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned char lineFeed = 10;
constexpr unsigned char carriageReturn = 13;
constexpr unsigned char bell = 7;
constexpr unsigned char backspace = 8;
constexpr unsigned char blank = ' ';

constexpr std::size_t rowTextSize = std::size_t{screenColumns} * 3 + 1;
constexpr std::size_t screenTextSize = std::size_t{screenRows} * rowTextSize;

bool isBlank(unsigned char character) {
    return character == blank || character == 0;
}

// The last column of a row that holds a non-blank character, 0 for none.
int lastNonBlank(const Console& console, int row) {
    for (int column = screenColumns; column >= 1; --column) {
        if (!isBlank(console.cells[row - 1][column - 1].character)) {
            return column;
        }
    }
    return 0;
}

// A row as UTF-8 text without its trailing blanks, and a line feed; the
// length.
std::size_t rowText(const Console& console, int row, char (&out)[rowTextSize]) {
    std::size_t used = 0;
    int last = lastNonBlank(console, row);
    for (int column = 1; column <= last; ++column) {
        char glyph[4];
        std::size_t length = encodeGlyph(console.cells[row - 1][column - 1].character, true, glyph);
        std::memcpy(out + used, glyph, length);
        used += length;
    }
    out[used++] = '\n';
    return used;
}

// The transcript's way to standard error, and standard-output text's way
// out when the terminal does not take it: written, or deferred (-q);
// standard output's answer says why a write failed.
bool toStandardError(Console& console, const char* text, std::size_t length) {
    if (console.deferred != nullptr) {
        deferText(console.deferred->error, text, length);
        return true;
    }
    return writePlainError(text, length).written;
}

StreamResult toStandardOutput(Console& console, const char* text, std::size_t length) {
    if (console.deferred != nullptr) {
        deferText(console.deferred->output, text, length);
        return {};
    }
    return writePlainOutput(text, length);
}

// Without a terminal, the top row goes to standard error as it leaves the
// screen. A failed write ends the transcript: nothing more is written.
void transcribeTopRow(Console& console) {
    if (!console.transcript) {
        return;
    }
    char text[rowTextSize];
    std::size_t length = rowText(console, 1, text);
    if (!toStandardError(console, text, length)) {
        console.transcript = false;
    }
}

// Shows one cell of the model on the terminal.
void showCell(Console& console, int column, int row) {
    const Cell& cell = console.cells[row - 1][column - 1];
    terminalCell(console.terminal, column, row, cell.character, cell.attribute);
}

void showScreen(Console& console) {
    for (int row = 1; row <= screenRows; ++row) {
        for (int column = 1; column <= screenColumns; ++column) {
            showCell(console, column, row);
        }
    }
}

// Brings the terminal's cursor to the model's, at the end of each write.
void showCursor(Console& console) {
    terminalCursor(console.terminal, console.column, console.row);
}

void fillRow(Console& console, int row, unsigned char attribute) {
    for (Cell& cell : console.cells[row - 1]) {
        cell = Cell{blank, attribute};
    }
}

// The rows of the model from first to the bottom, as the terminal shows
// them; none for 0.
void showRowsFrom(Console& console, int first) {
    for (int row = first > 0 ? first : screenRows + 1; row <= screenRows; ++row) {
        for (int column = 1; column <= screenColumns; ++column) {
            showCell(console, column, row);
        }
    }
}

// The cursor's row has changed: the terminal's window follows it, and the
// rows that came into it are shown.
void followCursor(Console& console) {
    showRowsFrom(console, terminalFollow(console.terminal, console.row));
}

// A change of the terminal's size shows the model again through the new
// window.
void noticeResize(Console& console) {
    if (terminalResize(console.terminal)) {
        showScreen(console);
        showCursor(console);
    }
}

// The cursor is on the bottom row, which the window shows: the terminal
// scrolls with the model, and the new bottom row is shown.
void scrollUp(Console& console) {
    followCursor(console);
    transcribeTopRow(console);
    std::memmove(console.cells[0], console.cells[1],
                 sizeof(Cell) * screenColumns * (screenRows - 1));
    fillRow(console, screenRows, console.attribute);
    console.row = screenRows;
    showRowsFrom(console, terminalScroll(console.terminal));
}

void lineDown(Console& console) {
    if (console.row == screenRows) {
        scrollUp(console);
        return;
    }
    ++console.row;
    terminalIndex(console.terminal);
    followCursor(console);
}

// One byte at the cursor. Standard-output text keeps the attribute of the
// cell it lands on; console writes give it the current one.
void putByte(Console& console, unsigned char byte, bool keepAttribute) {
    switch (byte) {
    case lineFeed:
        lineDown(console);
        return;
    case carriageReturn:
        console.column = 1;
        terminalReturn(console.terminal);
        return;
    case bell:
        terminalBell(console.terminal);
        return;
    case backspace:
        if (console.column > 1) {
            --console.column;
            terminalBackspace(console.terminal);
        }
        return;
    default:
        break;
    }
    Cell& cell = console.cells[console.row - 1][console.column - 1];
    cell.character = byte;
    if (!keepAttribute) {
        cell.attribute = console.attribute;
    }
    showCell(console, console.column, console.row);
    if (console.column < screenColumns) {
        ++console.column;
        return;
    }
    console.column = 1;
    terminalReturn(console.terminal);
    lineDown(console);
}

void clearModel(Console& console) {
    for (int row = 1; row <= screenRows; ++row) {
        fillRow(console, row,
                static_cast<unsigned char>((console.attribute & 0x70) | defaultAttribute));
    }
    console.column = 1;
    console.row = 1;
}

using FormattedText = char[256];

// Formats into text, cut to fit; the length of what it holds.
LOTAGER_PRINTF(2, 0)
std::size_t formatText(FormattedText& text, const char* format, va_list arguments) {
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    if (length < 0) {
        text[0] = '\0';
        return 0;
    }
    auto size = static_cast<std::size_t>(length);
    return size < sizeof text ? size : sizeof text - 1;
}

// Standard-output text shown on the terminal that standard output is, from
// the cursor, a line feed starting its line at column 1.
void showStandardOutput(Console& console, const char* text, std::size_t length) {
    noticeResize(console);
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '\n') {
            putByte(console, carriageReturn, true);
        }
        putByte(console, static_cast<unsigned char>(text[i]), true);
    }
    showCursor(console);
}

} // namespace

void consoleStartHeadless(Console& console) {
    console.attribute = defaultAttribute;
    clearModel(console);
    console.terminal = Terminal{};
    console.transcript = false;
    console.deferred = nullptr;
}

void consoleStart(Console& console, ConsoleSignals signals) {
    consoleStartHeadless(console);
    console.terminal.stop = signals.stop;
    console.terminal.resized = signals.resized;
    console.transcript = !terminalOpen(console.terminal);
}

void consoleStartPlain(Console& console, ConsoleSignals signals) {
    consoleStartHeadless(console);
    console.terminal.stop = signals.stop;
    console.terminal.resized = signals.resized;
    console.transcript = true;
}

void consoleStartQuiet(Console& console, DeferredOutput& deferred) {
    consoleStartHeadless(console);
    console.transcript = true;
    console.deferred = &deferred;
}

bool consoleStartOn(Console& console, TerminalHandle handle, bool utf8, bool stdoutIsTerminal,
                    ConsoleSignals signals) {
    consoleStartHeadless(console);
    console.terminal.stop = signals.stop;
    console.terminal.resized = signals.resized;
    return terminalAttach(console.terminal, handle, utf8, stdoutIsTerminal);
}

void consoleClear(Console& console) {
    clearModel(console);
    terminalClear(console.terminal);
}

void consoleMoveTo(Console& console, int column, int row) {
    if (column < 1 || column > screenColumns || row < 1 || row > screenRows) {
        return;
    }
    noticeResize(console);
    console.column = column;
    console.row = row;
    followCursor(console);
    showCursor(console);
}

void consoleSetColour(Console& console, int colour) {
    console.attribute = static_cast<unsigned char>((console.attribute & 0x70) | (colour & 0x0F));
}

void consoleWrite(Console& console, const char* text, std::size_t length) {
    noticeResize(console);
    for (std::size_t i = 0; i < length; ++i) {
        putByte(console, static_cast<unsigned char>(text[i]), false);
    }
    showCursor(console);
}

void consolePrint(Console& console, const char* format, ...) {
    FormattedText text;
    va_list arguments;
    va_start(arguments, format);
    std::size_t length = formatText(text, format, arguments);
    va_end(arguments);
    consoleWrite(console, text, length);
}

bool standardOutput(Console& console, const char* text, std::size_t length) {
    if (terminalTakesStandardOutput(console.terminal)) {
        showStandardOutput(console, text, length);
        return true;
    }
    // Line ends are carriage return and line feed, in a file too.
    char lines[512];
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (used + 2 > sizeof lines) {
            if (!toStandardOutput(console, lines, used).written) {
                return false;
            }
            used = 0;
        }
        if (text[i] == '\n') {
            lines[used++] = '\r';
        }
        lines[used++] = text[i];
    }
    return toStandardOutput(console, lines, used).written;
}

bool standardPrint(Console& console, const char* format, ...) {
    FormattedText text;
    va_list arguments;
    va_start(arguments, format);
    std::size_t length = formatText(text, format, arguments);
    va_end(arguments);
    return standardOutput(console, text, length);
}

void plainOutput(PlainOutput& output, const char* text, std::size_t length) {
    Console& console = *output.console;
    if (output.failed) {
        return;
    }
    if (terminalTakesStandardOutput(console.terminal)) {
        showStandardOutput(console, text, length);
    } else {
        StreamResult written = toStandardOutput(console, text, length);
        if (!written.written) {
            output.failed = true;
            output.error = written.reason;
        }
    }
}

void plainPrint(PlainOutput& output, const char* format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length < 0) {
        return;
    }
    std::size_t size = static_cast<std::size_t>(length) < sizeof line
                           ? static_cast<std::size_t>(length)
                           : sizeof line - 1;
    plainOutput(output, line, size);
}

void consoleStartLine(Console& console) {
    if (lastNonBlank(console, console.row) > 0) {
        noticeResize(console);
        lineDown(console);
    }
    consoleMoveTo(console, 1, console.row);
}

std::size_t screenText(const Console& console, char* out, std::size_t size) {
    int lastRow = 0;
    for (int row = 1; row <= screenRows; ++row) {
        if (lastNonBlank(console, row) > 0) {
            lastRow = row;
        }
    }
    std::size_t used = 0;
    for (int row = 1; row <= lastRow; ++row) {
        char text[rowTextSize];
        std::size_t length = rowText(console, row, text);
        if (used + length > size) {
            return 0;
        }
        std::memcpy(out + used, text, length);
        used += length;
    }
    return used;
}

bool consoleGivenUp(const Console& console) {
    return console.terminal.stalled;
}

void consoleFinish(Console& console) {
    if (terminalPresent(console.terminal)) {
        noticeResize(console);
        terminalFinish(console.terminal, console.column, console.row);
        return;
    }
    if (!console.transcript) {
        return;
    }
    char text[screenTextSize];
    std::size_t length = screenText(console, text, sizeof text);
    // Standard error is the only place for it; if it is gone, so is the screen.
    toStandardError(console, text, length);
}
