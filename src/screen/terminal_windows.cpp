// The terminal's calls to Windows: the console attached to the process
// (CONOUT$), its window's size, its output mode and code page, the
// terminal's environment (TERM, NO_COLOR) and the writes to the console,
// each call that may block watched (process/watched_calls_windows.h), so
// that a stop can cut it short.
#include "screen/terminal_windows.h"
#include "process/watched_calls_windows.h"
#include "screen/terminal_system.h"

#include <windows.h>

#include <bit>
#include <cstdlib>
#include <cstring>

namespace {

// How often the console's window size is compared with the last one seen.
constexpr DWORD windowPollMilliseconds = 200;

// The console that the terminal opened, and what it was before, to be put
// back when the terminal is closed: the process has one console.
struct OpenedConsole {
    HANDLE handle = nullptr;
    DWORD mode = 0;
    UINT codePage = 0; // the output code page before, 0 when left alone
};

constinit OpenedConsole opened;

// The window watcher's own handle of the console, and the size it saw last.
struct WindowWatch {
    HANDLE console = nullptr;
    int columns = 0;
    int rows = 0;
    volatile std::sig_atomic_t* changed = nullptr;
};

constinit WindowWatch windowWatch;

// A terminal handle holds the bits of a HANDLE.
HANDLE handleOf(TerminalHandle handle) {
    return std::bit_cast<HANDLE>(handle.system);
}

// Whether the terminal's type takes control sequences: not when TERM calls
// it "dumb", as the tools that set it on Windows mean it (an editor's shell
// buffer, a CI runner). Windows' own consoles set no TERM, so an unset or
// empty TERM says nothing.
bool typeTakesSequences() {
    const char* type = std::getenv("TERM");
    return type == nullptr || std::strcmp(type, "dumb") != 0;
}

// Colour unless NO_COLOR is set and not empty, as its convention has it.
bool colourWanted() {
    const char* noColour = std::getenv("NO_COLOR");
    return noColour == nullptr || *noColour == '\0';
}

// A process has one console: a console handle on standard output is this
// console.
bool stdoutIsConsole() {
    return isConsole(GetStdHandle(STD_OUTPUT_HANDLE));
}

// The console window's size, the rows and columns that it shows of the
// screen buffer.
bool windowSize(HANDLE console, int& columns, int& rows) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(console, &info) == 0) {
        return false;
    }
    columns = info.srWindow.Right - info.srWindow.Left + 1;
    rows = info.srWindow.Bottom - info.srWindow.Top + 1;
    return true;
}

bool watchedSetMode(HANDLE console, DWORD mode) {
    bool watched = beginWatched(Patience::console, 0);
    bool set = SetConsoleMode(console, mode) != 0;
    endWatched(watched);
    return set;
}

bool watchedSetCodePage(UINT codePage) {
    bool watched = beginWatched(Patience::console, 0);
    bool set = SetConsoleOutputCP(codePage) != 0;
    endWatched(watched);
    return set;
}

// Windows sends no signal when a console's window changes its size: the
// watcher compares it with the last it saw, a few times a second.
DWORD WINAPI watchWindow(void*) {
    for (;;) {
        Sleep(windowPollMilliseconds);
        int columns = 0;
        int rows = 0;
        if (windowSize(windowWatch.console, columns, rows) &&
            (columns != windowWatch.columns || rows != windowWatch.rows)) {
            windowWatch.columns = columns;
            windowWatch.rows = rows;
            *windowWatch.changed = 1;
        }
    }
}

} // namespace

TerminalHandle terminalHandleOfWindowsHandle(void* handle) {
    TerminalHandle terminal;
    terminal.system = std::bit_cast<std::intptr_t>(handle);
    terminal.open = handle != nullptr && handle != INVALID_HANDLE_VALUE;
    return terminal;
}

// The console's output mode gets VT processing, without which it takes no
// control sequences (Windows before 10): then there is no terminal. Its
// DISABLE_NEWLINE_AUTO_RETURN keeps the cursor on a row's last column after
// a character there, as a VT terminal does, so that the bottom right cell
// is drawn without scrolling. UTF-8 output, where the code page can be set
// to it; the ASCII fallback otherwise.
bool systemOpenTerminal(TerminalHandle& handle, TerminalTraits& traits) {
    if (!typeTakesSequences()) {
        return false;
    }
    HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD mode = 0;
    if (GetConsoleMode(console, &mode) == 0 ||
        !watchedSetMode(console,
                        mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN)) {
        // Nothing was changed on it.
        static_cast<void>(CloseHandle(console));
        return false;
    }
    UINT codePage = GetConsoleOutputCP();
    bool utf8 = codePage == CP_UTF8 || (codePage != 0 && watchedSetCodePage(CP_UTF8));
    opened.handle = console;
    opened.mode = mode;
    opened.codePage = codePage != CP_UTF8 && utf8 ? codePage : 0;
    handle = terminalHandleOfWindowsHandle(console);
    traits.colour = colourWanted();
    traits.utf8 = utf8;
    traits.stdoutIsTerminal = stdoutIsConsole();
    return true;
}

// A pipe's writes are made to return at once with what it takes (nothing
// when it is full); any other handle's writes are as they are, a console's
// watched as the terminal's own console's are.
bool systemAdoptTerminal(TerminalHandle handle) {
    HANDLE adopted = handleOf(handle);
    if (GetFileType(adopted) != FILE_TYPE_PIPE) {
        return true;
    }
    DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
    return SetNamedPipeHandleState(adopted, &mode, nullptr, nullptr) != 0;
}

bool systemTerminalSize(TerminalHandle handle, int& columns, int& rows) {
    bool watched = beginWatched(Patience::console, 0);
    bool known = windowSize(handleOf(handle), columns, rows);
    endWatched(watched);
    return known;
}

SystemWrite systemWriteTerminal(TerminalHandle handle, const char* data, std::size_t length,
                                std::size_t& taken) {
    WriteOutcome outcome =
        watchedWrite(handleOf(handle), false, data, sizeOfWrite(length), Patience::console, 0);
    if (outcome.ok && outcome.written > 0) {
        taken = outcome.written;
        return SystemWrite::taken;
    }
    // Nothing taken: a pipe that is full, or a console that took nothing
    // until the grace after a stop ran out.
    if (outcome.ok || outcome.cancelled) {
        return SystemWrite::full;
    }
    return SystemWrite::failed;
}

// Windows can't wait for a pipe or a console to take more: a slice's sleep.
bool systemAwaitTerminal(TerminalHandle, int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds > 0 ? milliseconds : 0));
    return true;
}

// The console opened gets its output mode and code page back, as the run
// found them.
bool systemCloseTerminal(TerminalHandle handle) {
    HANDLE closing = handleOf(handle);
    bool restored = true;
    if (closing == opened.handle) {
        restored = watchedSetMode(closing, opened.mode);
        if (opened.codePage != 0 && !watchedSetCodePage(opened.codePage)) {
            restored = false;
        }
        opened = OpenedConsole{};
    }
    bool closed = CloseHandle(closing) != 0;
    return closed && restored;
}

// Without a console there is no size to watch, and nothing to set up.
bool systemCatchWindowChanges(volatile std::sig_atomic_t* changed) {
    windowWatch.changed = changed;
    if (windowWatch.console != nullptr) {
        return true;
    }
    HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
        return true;
    }
    if (!windowSize(console, windowWatch.columns, windowWatch.rows)) {
        static_cast<void>(CloseHandle(console));
        return true;
    }
    windowWatch.console = console;
    HANDLE watcher = CreateThread(nullptr, 0, watchWindow, nullptr, 0, nullptr);
    if (watcher == nullptr) {
        static_cast<void>(CloseHandle(console));
        windowWatch.console = nullptr;
        return false;
    }
    static_cast<void>(CloseHandle(watcher));
    return true;
}
