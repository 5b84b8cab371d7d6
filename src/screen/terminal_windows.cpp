// The terminal's calls to Windows: the console attached to the process
// (CONOUT$), its window's size, its output mode and code page, the
// terminal's environment (TERM, NO_COLOR), the writes to the console and to
// the standard handles, and the console's control events.
//
// Windows has no signal to cut a blocked write short, and a console write
// blocks for as long as the console takes nothing (a selection being made
// in its window, output paused, a pseudo console that nobody reads), as a
// write to a pipe does. A watcher thread cuts such a call short instead
// (CancelSynchronousIo) once it is overdue: a write to a standard stream at
// a stop request, as a signal would, and a call on the console once a stop
// has been requested and it has lasted a short grace. It watches the calls
// of the run's thread alone, and only the one call that may block at a
// time, so that no other call of the run (a catalog's write) is ever cut.
#include "screen/terminal_windows.h"
#include "screen/terminal_system.h"

#include <windows.h>

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// After a stop request, how long a call on the console may block before it
// is cut short: long enough for a console that takes what it is sent, short
// enough that nobody waits for one that does not.
constexpr ULONGLONG consoleGraceMilliseconds = 100;

// How often the watcher looks at the call under way once a stop has been
// requested or a call with a deadline is under way; before that it sleeps.
constexpr DWORD watchSliceMilliseconds = 10;

// How often the console's window size is compared with the last one seen.
constexpr DWORD windowPollMilliseconds = 200;

// The most that one write hands to the system.
constexpr std::size_t writeLimit = std::size_t{1} << 30;

// The most UTF-16 units that one write of text to a console sends.
constexpr std::size_t consoleTextUnits = 1024;

// How long a watched call may block.
enum class Patience {
    console,   // until a stop, and then the grace
    untilStop, // until a stop: cut short then, as a signal interrupts a write
    deadline,  // until its deadline, stop or no stop
};

// The call that may block under way on the run's thread, if any.
struct WatchedCall {
    bool active = false;
    Patience patience = Patience::console;
    ULONGLONG began = 0;    // GetTickCount64
    ULONGLONG deadline = 0; // for Patience::deadline
    bool cancelled = false; // the watcher cut it short
};

// What the watcher shares with the run's thread and the control handler;
// call is read and written under lock alone.
struct Watch {
    SRWLOCK lock = SRWLOCK_INIT;
    HANDLE thread = nullptr; // the run's thread, whose calls are cut short
    DWORD threadId = 0;
    HANDLE wake = nullptr; // set on a stop, and when a call with a deadline begins
    volatile std::sig_atomic_t* stop = nullptr;
    WatchedCall call;
};

// Constants at first, so that they hold before any code runs, whatever the
// order in which the program's files are initialized: no handle here starts
// as INVALID_HANDLE_VALUE, which is not a constant.
constinit Watch watch;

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

HANDLE standardHandle(StandardStream stream) {
    return GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// The errno value that tells the system's reason for a failed write.
int errnoOf(DWORD error) {
    switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
        return EPIPE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_ACCESS_DENIED:
        return EACCES;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    default:
        return EIO;
    }
}

bool overdue(const WatchedCall& call, ULONGLONG now) {
    switch (call.patience) {
    case Patience::console:
        return stopRequested(watch.stop) && now - call.began >= consoleGraceMilliseconds;
    case Patience::untilStop:
        return stopRequested(watch.stop);
    case Patience::deadline:
        return now >= call.deadline;
    }
    return false;
}

// The watcher: cuts the run's call short once it is overdue. A cancel that
// finds nothing (the call has not reached the system yet, or has just left
// it) is tried again the next round; the run's thread can't leave the call
// and begin another while the lock is held.
DWORD WINAPI watchCalls(void*) {
    for (;;) {
        AcquireSRWLockExclusive(&watch.lock);
        WatchedCall& call = watch.call;
        if (call.active && !call.cancelled && overdue(call, GetTickCount64())) {
            call.cancelled = CancelSynchronousIo(watch.thread) != 0;
        }
        bool hurry =
            stopRequested(watch.stop) || (call.active && call.patience == Patience::deadline);
        ReleaseSRWLockExclusive(&watch.lock);
        // Nothing can be overdue before a stop or a call with a deadline,
        // and each of those wakes the watcher.
        if (WaitForSingleObject(watch.wake, hurry ? watchSliceMilliseconds : INFINITE) ==
            WAIT_FAILED) {
            return 1; // nothing is cut short from now on
        }
    }
}

// Notes that the run's thread begins a call that may block; false when it
// is not watched (no watcher, or another thread), and then blocks as long
// as it takes.
bool beginWatched(Patience patience, ULONGLONG deadline) {
    if (watch.thread == nullptr || GetCurrentThreadId() != watch.threadId) {
        return false;
    }
    AcquireSRWLockExclusive(&watch.lock);
    watch.call = WatchedCall{true, patience, GetTickCount64(), deadline, false};
    ReleaseSRWLockExclusive(&watch.lock);
    // The watcher is asleep until there is something to be overdue; should
    // this fail, the call is cut short once a stop wakes it.
    if (patience == Patience::deadline) {
        static_cast<void>(SetEvent(watch.wake));
    }
    return true;
}

// Notes that the call has returned; true when the watcher cut it short.
bool endWatched(bool watched) {
    if (!watched) {
        return false;
    }
    AcquireSRWLockExclusive(&watch.lock);
    bool cancelled = watch.call.cancelled;
    watch.call = WatchedCall{};
    ReleaseSRWLockExclusive(&watch.lock);
    return cancelled;
}

// How one write went, the watcher watching it.
struct WriteOutcome {
    bool ok = false;
    DWORD written = 0;      // bytes, or UTF-16 units for a console's text
    DWORD error = 0;        // the system's reason when not ok
    bool cancelled = false; // the watcher cut it short
};

WriteOutcome watchedWrite(HANDLE handle, bool text, const void* data, DWORD size, Patience patience,
                          ULONGLONG deadline) {
    WriteOutcome outcome;
    bool watched = beginWatched(patience, deadline);
    outcome.ok = (text ? WriteConsoleW(handle, data, size, &outcome.written, nullptr)
                       : WriteFile(handle, data, size, &outcome.written, nullptr)) != 0;
    outcome.error = outcome.ok ? 0 : GetLastError();
    outcome.cancelled =
        endWatched(watched) && !outcome.ok && outcome.error == ERROR_OPERATION_ABORTED;
    return outcome;
}

DWORD sizeOfWrite(std::size_t length) {
    return static_cast<DWORD>(length < writeLimit ? length : writeLimit);
}

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode) != 0;
}

bool continuesCharacter(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// How many of data's length bytes, no more than most, make whole UTF-8
// characters: a piece that would end inside a character ends before it.
std::size_t wholeCharacters(const char* data, std::size_t length, std::size_t most) {
    if (length <= most) {
        return length;
    }
    // data[end] is the first byte left out; the character it continues is
    // left out too.
    std::size_t end = most;
    while (end > 0 && most - end < 3 && continuesCharacter(data[end])) {
        --end;
    }
    return end > 0 ? end : most;
}

// Writes some of data to a standard stream. A console is sent the text as
// UTF-16, which it shows whatever its code page, a piece of whole characters
// at a time; a pipe or a file is sent the bytes as they are.
WriteOutcome writeToStream(StandardStream stream, const char* data, std::size_t length,
                           std::size_t& taken, Patience patience, ULONGLONG deadline) {
    HANDLE handle = standardHandle(stream);
    if (!isConsole(handle)) {
        WriteOutcome outcome =
            watchedWrite(handle, false, data, sizeOfWrite(length), patience, deadline);
        taken = outcome.written;
        return outcome;
    }
    std::size_t piece = wholeCharacters(data, length, consoleTextUnits);
    wchar_t text[consoleTextUnits];
    int units = MultiByteToWideChar(CP_UTF8, 0, data, static_cast<int>(piece), text,
                                    static_cast<int>(consoleTextUnits));
    if (units <= 0) {
        WriteOutcome failed;
        failed.error = GetLastError();
        return failed;
    }
    WriteOutcome outcome =
        watchedWrite(handle, true, text, static_cast<DWORD>(units), patience, deadline);
    // A console takes a write whole; should it take part, the part's bytes.
    taken = outcome.written == static_cast<DWORD>(units)
                ? piece
                : static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, text,
                                                               static_cast<int>(outcome.written),
                                                               nullptr, 0, nullptr, nullptr));
    return outcome;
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

// Ctrl+C and Ctrl+Break ask the run to stop. Closing the console, and a
// shutdown, end the process once this handler returns, and by the system's
// own limit (five seconds for a close) if it does not: the handler holds it
// until then, so that the run can reach its safe point and end by itself,
// which ends this thread too. A logoff reaches only a process outside the
// user's session (a service's, a task's), which it is no reason to stop.
BOOL WINAPI answerControl(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        *watch.stop = 1;
        static_cast<void>(SetEvent(watch.wake));
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        *watch.stop = 1;
        static_cast<void>(SetEvent(watch.wake));
        Sleep(INFINITE);
        return TRUE;
    case CTRL_LOGOFF_EVENT:
        return TRUE;
    default:
        return FALSE;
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
    errno = errnoOf(outcome.error);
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

SystemWrite systemWriteStream(StandardStream stream, const char* data, std::size_t length,
                              std::size_t& taken) {
    WriteOutcome outcome = writeToStream(stream, data, length, taken, Patience::untilStop, 0);
    if (outcome.ok && taken > 0) {
        return SystemWrite::taken;
    }
    if (outcome.cancelled) {
        return SystemWrite::interrupted;
    }
    errno = outcome.ok ? EIO : errnoOf(outcome.error);
    return SystemWrite::failed;
}

// The watcher cuts a write short that blocks past the deadline.
bool systemWriteStreamWithin(StandardStream stream, const char* data, std::size_t length,
                             long long microseconds) {
    ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>((microseconds + 999) / 1000);
    while (length > 0) {
        std::size_t taken = 0;
        WriteOutcome outcome =
            writeToStream(stream, data, length, taken, Patience::deadline, deadline);
        if (outcome.ok && taken > 0) {
            data += taken;
            length -= taken;
            continue;
        }
        errno = outcome.cancelled ? EAGAIN : outcome.ok ? EIO : errnoOf(outcome.error);
        return false;
    }
    return true;
}

// The watcher and the handler, once for the process, the calls of this
// thread (the run's) watched; a later call changes the flag that they set.
bool systemCatchStops(volatile std::sig_atomic_t* requested) {
    watch.stop = requested;
    if (watch.thread != nullptr) {
        return true;
    }
    watch.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (watch.wake == nullptr) {
        return false;
    }
    watch.thread = OpenThread(THREAD_TERMINATE, FALSE, GetCurrentThreadId());
    if (watch.thread == nullptr) {
        static_cast<void>(CloseHandle(watch.wake));
        watch.wake = nullptr;
        return false;
    }
    watch.threadId = GetCurrentThreadId();
    HANDLE watcher = CreateThread(nullptr, 0, watchCalls, nullptr, 0, nullptr);
    if (watcher == nullptr) {
        static_cast<void>(CloseHandle(watch.thread));
        static_cast<void>(CloseHandle(watch.wake));
        watch.thread = nullptr;
        watch.wake = nullptr;
        return false;
    }
    // It runs for as long as the process does.
    static_cast<void>(CloseHandle(watcher));
    return SetConsoleCtrlHandler(answerControl, TRUE) != 0;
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

// msvcrt's own split of the command line into wide arguments, by the rules
// by which it makes main's: the same arguments, in UTF-16.
struct StartupInfo {
    int newMode;
};
// The C runtime's own name for it, which no header declares.
extern "C" int __wgetmainargs( // NOLINT(bugprone-reserved-identifier)
    int* count, wchar_t*** arguments, wchar_t*** environment, int expandWildcards,
    StartupInfo* startup);

bool systemProcessStart(int argc, char** argv, ProcessArguments& arguments) {
    // Local time in the machine's own zone: the C runtime reads TZ first,
    // and reads it wrong (US daylight-saving dates, no zone names).
    if (_putenv("TZ=") != 0) {
        return false;
    }
    _tzset();
    // main's arguments are in the ANSI code page; the command line holds
    // them whole, in UTF-16.
    int count = 0;
    wchar_t** wide = nullptr;
    wchar_t** environment = nullptr;
    StartupInfo startup{0};
    if (__wgetmainargs(&count, &wide, &environment, 0, &startup) < 0 || wide == nullptr) {
        return false;
    }
    bool whole = count <= argumentSlots;
    std::size_t used = 0;
    for (int i = 0; whole && i < count; ++i) {
        int room = static_cast<int>(argumentTextSize - used);
        int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide[i], -1,
                                         arguments.text + used, room, nullptr, nullptr);
        whole = length > 0;
        arguments.slots[i] = arguments.text + used;
        used += static_cast<std::size_t>(length > 0 ? length : 0);
    }
    if (!whole) {
        return false;
    }
    arguments.count = count;
    arguments.values = arguments.slots;
    // The program's name as main has it: nothing reads it but a message.
    if (argc > 0 && count > 0) {
        arguments.slots[0] = argv[0];
    }
    return true;
}
