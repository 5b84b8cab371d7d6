#include "screen/terminal.h"

#include "screen/cp437.h"
#include "screen/terminal_system.h"

#include <cstdio>
#include <cstring>

namespace {

// The PC palette orders its hues blue, green, cyan, red, magenta, brown;
// ECMA-48 orders them red, green, yellow, blue, magenta, cyan.
constexpr int ecmaHue[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// How long a write waits for a terminal that takes nothing before it looks
// at the stop request again.
constexpr int stallSliceMilliseconds = 50;

enum class Sent { all, failed, stalled };

// Writes all of data to the terminal, whose writes do not block. While the
// terminal takes nothing, waits until it can take more, in slices, and
// gives up once a stop has been requested: the signal cuts the wait short,
// or the end of the slice sees the request.
Sent writeTerminal(const Terminal& terminal, const char* data, std::size_t length) {
    while (length > 0) {
        std::size_t taken = 0;
        SystemWrite written = systemWriteTerminal(terminal.handle, data, length, taken);
        if (written == SystemWrite::taken) {
            data += taken;
            length -= taken;
            continue;
        }
        if (written != SystemWrite::full) {
            return Sent::failed;
        }
        if (stopRequested(terminal.stop)) {
            return Sent::stalled;
        }
        if (!systemAwaitTerminal(terminal.handle, stallSliceMilliseconds)) {
            return Sent::failed;
        }
    }
    return Sent::all;
}

bool givenUp(const Terminal& terminal) {
    return terminal.broken || terminal.stalled;
}

void flush(Terminal& terminal) {
    if (terminal.pending > 0 && !givenUp(terminal)) {
        Sent sent = writeTerminal(terminal, terminal.output, terminal.pending);
        terminal.broken = sent == Sent::failed;
        terminal.stalled = sent == Sent::stalled;
    }
    terminal.pending = 0;
}

void send(Terminal& terminal, const char* data, std::size_t length) {
    if (!terminal.handle.open || givenUp(terminal)) {
        return;
    }
    if (terminal.pending + length > sizeof terminal.output) {
        flush(terminal);
    }
    std::memcpy(terminal.output + terminal.pending, data, length);
    terminal.pending += length;
}

void sendText(Terminal& terminal, const char* text) {
    send(terminal, text, std::strlen(text));
}

void sendForeground(Terminal& terminal, unsigned char attribute) {
    int colour = attribute & 0x0F;
    if (!terminal.colour || terminal.foreground == colour) {
        return;
    }
    // Colour 7 is what a blank screen shows: the terminal's own default.
    int code = 39;
    if (colour < 8 && colour != 7) {
        code = 30 + ecmaHue[colour];
    } else if (colour >= 8) {
        code = 90 + ecmaHue[colour - 8];
    }
    char sequence[16];
    int length = std::snprintf(sequence, sizeof sequence, "\x1b[%dm", code);
    send(terminal, sequence, static_cast<std::size_t>(length));
    terminal.foreground = colour;
}

void sendCursor(Terminal& terminal, int column, int row) {
    if (terminal.column == column && terminal.row == row) {
        return;
    }
    char sequence[24];
    int length = std::snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row, column);
    send(terminal, sequence, static_cast<std::size_t>(length));
    terminal.column = column;
    terminal.row = row;
}

int shownColumns(const Terminal& terminal) {
    return terminal.columns > 0 && terminal.columns < screenColumns ? terminal.columns
                                                                    : screenColumns;
}

int shownRows(const Terminal& terminal) {
    return terminal.rows > 0 && terminal.rows < screenRows ? terminal.rows : screenRows;
}

// The model's row on the terminal's first row: the window ends at the
// lowest row reached.
int windowTop(const Terminal& terminal) {
    int top = terminal.reached - shownRows(terminal) + 1;
    return top > 1 ? top : 1;
}

// Scrolls the rows that the terminal shows up by count, so that the rows
// leaving its top go into its scrollback: an index at the bottom of a
// scrolling region of exactly those rows, which a taller terminal's rows
// below do not take part in. The region lasts for the scroll alone, so that
// no run that ends or gives the terminal up leaves one behind.
void scrollShown(Terminal& terminal, int count) {
    int bottom = shownRows(terminal);
    char sequence[32];
    int length = bottom > 1 ? std::snprintf(sequence, sizeof sequence, "\x1b[1;%dr\x1b[%d;1H",
                                            bottom, bottom)
                            : std::snprintf(sequence, sizeof sequence, "\x1b[%d;1H", bottom);
    send(terminal, sequence, static_cast<std::size_t>(length));
    for (int i = 0; i < count; ++i) {
        sendText(terminal, "\x1b"
                           "D");
    }
    if (bottom > 1) {
        sendText(terminal, "\x1b[r");
    }
    // Setting the region moves the cursor home; not counted on.
    terminal.column = 0;
    terminal.row = 0;
}

// A terminal narrower than the model has its automatic wrap turned off
// before anything is drawn on it, so that a cut row stays on its line.
void prepareWidth(Terminal& terminal) {
    if (!terminal.wrapOff && shownColumns(terminal) < screenColumns) {
        sendText(terminal, "\x1b[?7l");
        terminal.wrapOff = true;
    }
}

// The terminal's size; 0 by 0 when it does not say.
void readSize(Terminal& terminal) {
    if (!systemTerminalSize(terminal.handle, terminal.columns, terminal.rows)) {
        terminal.columns = 0;
        terminal.rows = 0;
    }
}

// Whether a change of size was signalled since the size was last read; if
// so, reads it again.
bool takeResize(Terminal& terminal) {
    if (terminal.resized == nullptr || *terminal.resized == 0 || !terminal.handle.open) {
        return false;
    }
    *terminal.resized = 0;
    readSize(terminal);
    return true;
}

// Movements are sent as they are only before the model is anchored.
bool relative(const Terminal& terminal) {
    return terminal.handle.open && !terminal.anchored;
}

// The terminal's cursor to the model's position, as near as the window
// allows.
void placeCursor(Terminal& terminal, int column, int row) {
    int width = shownColumns(terminal);
    int shownRow = row - terminal.top + 1;
    if (shownRow < 1) {
        shownRow = 1;
    }
    if (shownRow > shownRows(terminal)) {
        shownRow = shownRows(terminal);
    }
    sendCursor(terminal, column < width ? column : width, shownRow);
}

} // namespace

bool terminalOpen(Terminal& terminal) {
    TerminalTraits traits;
    if (!systemOpenTerminal(terminal.handle, traits)) {
        return false;
    }
    terminal.colour = traits.colour;
    terminal.utf8 = traits.utf8;
    terminal.stdoutIsTerminal = traits.stdoutIsTerminal;
    readSize(terminal);
    return true;
}

bool terminalAttach(Terminal& terminal, TerminalHandle handle, bool utf8, bool stdoutIsTerminal) {
    if (!handle.open || !systemAdoptTerminal(handle)) {
        return false;
    }
    terminal.handle = handle;
    terminal.utf8 = utf8;
    terminal.stdoutIsTerminal = stdoutIsTerminal;
    readSize(terminal);
    return true;
}

bool terminalPresent(const Terminal& terminal) {
    return terminal.handle.open;
}

bool terminalTakesStandardOutput(const Terminal& terminal) {
    return terminal.stdoutIsTerminal && !terminal.broken;
}

void terminalClear(Terminal& terminal) {
    if (!terminal.handle.open) {
        return;
    }
    takeResize(terminal);
    prepareWidth(terminal);
    sendText(terminal, "\x1b[H\x1b[2J");
    terminal.anchored = true;
    terminal.reached = 1;
    terminal.top = 1;
    terminal.column = 1;
    terminal.row = 1;
    flush(terminal);
}

int terminalFollow(Terminal& terminal, int row) {
    if (row <= terminal.reached) {
        return 0;
    }
    terminal.reached = row;
    int top = windowTop(terminal);
    int moved = top - terminal.top;
    terminal.top = top;
    if (moved <= 0 || !terminal.anchored || !terminal.handle.open) {
        return 0;
    }
    int shown = shownRows(terminal);
    int scrolled = moved < shown ? moved : shown;
    scrollShown(terminal, scrolled);
    return top + shown - scrolled;
}

int terminalScroll(Terminal& terminal) {
    if (!terminal.handle.open) {
        return 0;
    }
    if (!terminal.anchored) {
        terminalIndex(terminal);
        return 0;
    }
    scrollShown(terminal, 1);
    return terminal.top + shownRows(terminal) - 1;
}

bool terminalResize(Terminal& terminal) {
    if (!takeResize(terminal) || !terminal.anchored) {
        return false;
    }
    terminal.top = windowTop(terminal);
    prepareWidth(terminal);
    sendText(terminal, "\x1b[H\x1b[2J");
    terminal.column = 1;
    terminal.row = 1;
    return true;
}

void terminalCell(Terminal& terminal, int column, int row, unsigned char character,
                  unsigned char attribute) {
    int width = shownColumns(terminal);
    if (!terminal.handle.open || column > width) {
        return;
    }
    if (terminal.anchored) {
        int shownRow = row - terminal.top + 1;
        if (shownRow < 1 || shownRow > shownRows(terminal)) {
            return;
        }
        sendCursor(terminal, column, shownRow);
    } else {
        prepareWidth(terminal);
    }
    sendForeground(terminal, attribute);
    char glyph[4];
    send(terminal, glyph, encodeGlyph(character, terminal.utf8, glyph));
    // After the last column the terminal's cursor waits to wrap, or stays
    // without automatic wrap: not known.
    terminal.column = (terminal.anchored && column < width) ? column + 1 : 0;
}

void terminalReturn(Terminal& terminal) {
    if (relative(terminal)) {
        sendText(terminal, "\r");
    }
}

void terminalBackspace(Terminal& terminal) {
    if (relative(terminal)) {
        sendText(terminal, "\b");
    }
}

void terminalIndex(Terminal& terminal) {
    if (relative(terminal)) {
        sendText(terminal, "\x1b"
                           "D"); // index: down a row, scrolling
    }
}

void terminalBell(Terminal& terminal) {
    sendText(terminal, "\a");
}

void terminalCursor(Terminal& terminal, int column, int row) {
    if (terminal.handle.open && terminal.anchored) {
        placeCursor(terminal, column, row);
    }
    flush(terminal);
}

void terminalFinish(Terminal& terminal, int column, int row) {
    if (!terminal.handle.open) {
        return;
    }
    // Only what this run changed is given back: a terminal never drawn on
    // (a run that the store lock refused) is sent nothing at all, so that
    // another run's screen on it keeps its colour.
    if (terminal.anchored) {
        placeCursor(terminal, column, row);
    }
    if (terminal.foreground >= 0) {
        sendText(terminal, "\x1b[39m");
    }
    if (terminal.wrapOff) {
        sendText(terminal, "\x1b[?7h");
    }
    flush(terminal);
    // Nothing more is shown; a failed close loses nothing.
    static_cast<void>(systemCloseTerminal(terminal.handle));
    terminal.handle = TerminalHandle{};
}

bool catchWindowChanges(volatile std::sig_atomic_t* resized) {
    return systemCatchWindowChanges(resized);
}
