#include "screen/console.h"

#include "screen/cp437.h"

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <langinfo.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr unsigned char lineFeed = 10;
constexpr unsigned char carriageReturn = 13;
constexpr unsigned char bell = 7;
constexpr unsigned char backspace = 8;
constexpr unsigned char blank = ' ';

// The PC palette orders its hues blue, green, cyan, red, magenta, brown;
// ECMA-48 orders them red, green, yellow, blue, magenta, cyan.
constexpr int ecmaHue[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr std::size_t screenTextSize = std::size_t{screenRows} * (screenColumns * 3 + 1);

bool writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

void flushTerminal(TerminalView& view) {
    if (view.pending > 0 && !view.broken && !writeAll(view.fd, view.output, view.pending)) {
        view.broken = true;
    }
    view.pending = 0;
}

void send(TerminalView& view, const char* data, std::size_t length) {
    if (view.fd < 0 || view.broken) {
        return;
    }
    if (view.pending + length > sizeof view.output) {
        flushTerminal(view);
    }
    std::memcpy(view.output + view.pending, data, length);
    view.pending += length;
}

void sendText(TerminalView& view, const char* text) {
    send(view, text, std::strlen(text));
}

void sendForeground(TerminalView& view, unsigned char attribute) {
    int colour = attribute & 0x0F;
    if (view.foreground == colour) {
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
    send(view, sequence, static_cast<std::size_t>(length));
    view.foreground = colour;
}

void sendCursor(TerminalView& view, int column, int row) {
    if (view.column == column && view.row == row) {
        return;
    }
    char sequence[24];
    int length = std::snprintf(sequence, sizeof sequence, "\x1b[%d;%dH", row, column);
    send(view, sequence, static_cast<std::size_t>(length));
    view.column = column;
    view.row = row;
}

void sendGlyph(TerminalView& view, unsigned char character) {
    char glyph[4];
    send(view, glyph, encodeGlyph(character, view.utf8, glyph));
}

// Shows one cell of the model on the terminal.
void showCell(Console& console, int column, int row) {
    TerminalView& view = console.terminal;
    if (view.fd < 0) {
        return;
    }
    const Cell& cell = console.cells[row - 1][column - 1];
    if (view.anchored) {
        sendCursor(view, column, row);
    }
    sendForeground(view, cell.attribute);
    sendGlyph(view, cell.character);
    // After the last column the terminal's cursor waits to wrap: not known.
    view.column = (view.anchored && column < screenColumns) ? column + 1 : 0;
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
    TerminalView& view = console.terminal;
    if (view.fd >= 0 && view.anchored) {
        sendCursor(view, console.column, console.row);
    }
    flushTerminal(view);
}

void fillRow(Console& console, int row, unsigned char attribute) {
    for (Cell& cell : console.cells[row - 1]) {
        cell = Cell{blank, attribute};
    }
}

void scrollUp(Console& console) {
    std::memmove(console.cells[0], console.cells[1],
                 sizeof(Cell) * screenColumns * (screenRows - 1));
    fillRow(console, screenRows, console.attribute);
    console.row = screenRows;
    if (console.terminal.anchored) {
        showScreen(console);
    } else if (console.terminal.fd >= 0) {
        sendText(console.terminal, "\x1b"
                                   "D"); // index: down a row, scrolling
    }
}

void lineDown(Console& console) {
    if (console.row == screenRows) {
        scrollUp(console);
        return;
    }
    ++console.row;
    if (!console.terminal.anchored && console.terminal.fd >= 0) {
        sendText(console.terminal, "\x1b"
                                   "D");
    }
}

// One byte at the cursor. Standard-output text keeps the attribute of the
// cell it lands on; console writes give it the current one.
void putByte(Console& console, unsigned char byte, bool keepAttribute) {
    bool relative = !console.terminal.anchored && console.terminal.fd >= 0;
    switch (byte) {
    case lineFeed:
        lineDown(console);
        return;
    case carriageReturn:
        console.column = 1;
        if (relative) {
            sendText(console.terminal, "\r");
        }
        return;
    case bell:
        sendText(console.terminal, "\a");
        return;
    case backspace:
        if (console.column > 1) {
            --console.column;
            if (relative) {
                sendText(console.terminal, "\b");
            }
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
    if (relative) {
        sendText(console.terminal, "\r");
    }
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

// Whether standard output is the controlling terminal itself. The file
// opened as /dev/tty carries the device number of /dev/tty, not that of
// the terminal behind it, so the two files can't be compared by fstat;
// tcgetsid succeeds only on the caller's controlling terminal.
bool stdoutIsControllingTerminal() {
    if (isatty(STDOUT_FILENO) != 1) {
        return false;
    }
    pid_t session = tcgetsid(STDOUT_FILENO);
    return session >= 0 && session == getsid(0);
}

bool localeIsUtf8() {
    if (std::setlocale(LC_CTYPE, "") == nullptr) {
        return false;
    }
    const char* codeset = nl_langinfo(CODESET);
    return codeset != nullptr &&
           (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

using FormattedText = char[256];

// Formats into text, cut to fit; the length of what it holds.
__attribute__((format(printf, 2, 0))) std::size_t
formatText(FormattedText& text, const char* format, va_list arguments) {
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    if (length < 0) {
        text[0] = '\0';
        return 0;
    }
    auto size = static_cast<std::size_t>(length);
    return size < sizeof text ? size : sizeof text - 1;
}

} // namespace

void consoleStartHeadless(Console& console) {
    console.attribute = defaultAttribute;
    clearModel(console);
    console.terminal = TerminalView{};
}

void consoleStart(Console& console) {
    consoleStartHeadless(console);
    // The controlling terminal, whatever standard output is redirected to.
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    console.terminal.fd = fd;
    console.terminal.utf8 = localeIsUtf8();
    console.terminal.stdoutIsTerminal = stdoutIsControllingTerminal();
}

void consoleClear(Console& console) {
    clearModel(console);
    TerminalView& view = console.terminal;
    if (view.fd < 0) {
        return;
    }
    sendText(view, "\x1b[H\x1b[2J");
    view.anchored = true;
    view.column = 1;
    view.row = 1;
    flushTerminal(view);
}

void consoleMoveTo(Console& console, int column, int row) {
    if (column < 1 || column > screenColumns || row < 1 || row > screenRows) {
        return;
    }
    console.column = column;
    console.row = row;
    showCursor(console);
}

void consoleSetColour(Console& console, int colour) {
    console.attribute = static_cast<unsigned char>((console.attribute & 0x70) | (colour & 0x0F));
}

void consoleWrite(Console& console, const char* text, std::size_t length) {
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
    if (console.terminal.stdoutIsTerminal && !console.terminal.broken) {
        for (std::size_t i = 0; i < length; ++i) {
            if (text[i] == '\n') {
                putByte(console, carriageReturn, true);
            }
            putByte(console, static_cast<unsigned char>(text[i]), true);
        }
        showCursor(console);
        return true;
    }
    // Line ends are carriage return and line feed, in a file too.
    char lines[512];
    std::size_t used = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (used + 2 > sizeof lines) {
            if (!writeAll(STDOUT_FILENO, lines, used)) {
                return false;
            }
            used = 0;
        }
        if (text[i] == '\n') {
            lines[used++] = '\r';
        }
        lines[used++] = text[i];
    }
    return writeAll(STDOUT_FILENO, lines, used);
}

bool standardPrint(Console& console, const char* format, ...) {
    FormattedText text;
    va_list arguments;
    va_start(arguments, format);
    std::size_t length = formatText(text, format, arguments);
    va_end(arguments);
    return standardOutput(console, text, length);
}

std::size_t screenText(const Console& console, char* out, std::size_t size) {
    int lastRow = 0;
    int lastColumn[screenRows] = {};
    for (int row = 1; row <= screenRows; ++row) {
        for (int column = 1; column <= screenColumns; ++column) {
            unsigned char character = console.cells[row - 1][column - 1].character;
            if (character != blank && character != 0) {
                lastColumn[row - 1] = column;
                lastRow = row;
            }
        }
    }
    std::size_t used = 0;
    for (int row = 1; row <= lastRow; ++row) {
        for (int column = 1; column <= lastColumn[row - 1]; ++column) {
            char glyph[4];
            std::size_t length =
                encodeGlyph(console.cells[row - 1][column - 1].character, true, glyph);
            if (used + length + 1 > size) {
                return 0;
            }
            std::memcpy(out + used, glyph, length);
            used += length;
        }
        if (used + 1 > size) {
            return 0;
        }
        out[used++] = '\n';
    }
    return used;
}

void consoleFinish(Console& console) {
    TerminalView& view = console.terminal;
    if (view.fd >= 0) {
        if (view.anchored) {
            sendCursor(view, console.column, console.row);
        }
        sendText(view, "\x1b[39m");
        flushTerminal(view);
        // Nothing more is shown; a failed close loses nothing.
        close(view.fd);
        view.fd = -1;
        return;
    }
    char text[screenTextSize];
    std::size_t length = screenText(console, text, sizeof text);
    // Standard error is the only place for it; if it is gone, so is the screen.
    writeAll(STDERR_FILENO, text, length);
}
