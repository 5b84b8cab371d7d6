// The process's calls to Windows: the writes to the standard handles (a
// console's as UTF-16, whatever its code page), the console's control
// events, and the start: the arguments from the command line in UTF-16, and
// local time in the machine's zone. A write that blocks is watched
// (process/watched_calls_windows.h), so that a stop can cut it short.
#include "process/process_system.h"
#include "process/watched_calls_windows.h"
#include "windows_errors.h"

#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

// The most UTF-16 units that one write of text to a console sends.
constexpr std::size_t consoleTextUnits = 1024;

HANDLE standardHandle(StandardStream stream) {
    return GetStdHandle(stream == StandardStream::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// The errno value that tells the system's reason for a failed write.
int errnoOf(DWORD error) {
    const WindowsError* known = windowsError(error);
    return known != nullptr && known->errnoValue != 0 ? known->errnoValue : EIO;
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
        noteStopRequest();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        noteStopRequest();
        Sleep(INFINITE);
        return TRUE;
    case CTRL_LOGOFF_EVENT:
        return TRUE;
    default:
        return FALSE;
    }
}

// The arguments as UTF-8, in storage of the Windows side's own: the
// longest command line, and a slot for every argument it can hold.
constexpr std::size_t argumentTextSize = std::size_t{3} * 32768;
constexpr int argumentSlots = 16384;

struct ArgumentStorage {
    char text[argumentTextSize];
    char* slots[argumentSlots];
};

constinit ArgumentStorage argumentStorage{};

} // namespace

StreamWrite systemWriteStream(StandardStream stream, const char* data, std::size_t length,
                              std::size_t& taken) {
    WriteOutcome outcome = writeToStream(stream, data, length, taken, Patience::untilStop, 0);
    if (outcome.ok && taken > 0) {
        return StreamWrite::taken;
    }
    if (outcome.cancelled) {
        return StreamWrite::interrupted;
    }
    errno = outcome.ok ? EIO : errnoOf(outcome.error);
    return StreamWrite::failed;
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
    bool started = false;
    if (!startWatchingCalls(requested, started)) {
        return false;
    }
    return !started || SetConsoleCtrlHandler(answerControl, TRUE) != 0;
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
                                         argumentStorage.text + used, room, nullptr, nullptr);
        whole = length > 0;
        argumentStorage.slots[i] = argumentStorage.text + used;
        used += static_cast<std::size_t>(length > 0 ? length : 0);
    }
    if (!whole) {
        return false;
    }
    arguments.count = count;
    arguments.values = argumentStorage.slots;
    // The program's name as main has it: nothing reads it but a message.
    if (argc > 0 && count > 0) {
        argumentStorage.slots[0] = argv[0];
    }
    return true;
}
