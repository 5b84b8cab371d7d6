// The terminal on Windows, in processes of its own: this test program is
// started again as the child whose console is looked at, without a console
// or on a pseudo console (CreatePseudoConsole) that the test holds, and
// the child checks what its console says from the inside and ends with a
// status that says how that went. A whole run of the built lotager.exe on
// such a console shows how a stop there ends it.
//
// What Wine's pseudo console can't show is left out: its stream is a
// rendering of its own screen, not the child's bytes (the bytes are
// compared on a pipe in console_stream_test.cpp), it does not change its
// size when asked to (ResizePseudoConsole), and it raises no Ctrl+Break
// and no close event.
#define NTDDI_VERSION 0x0A000006 // Windows 10 1809: CreatePseudoConsole

#include "process/process.h"
#include "screen/console.h"
#include "screen/report.h"
#include "screen/terminal.h"

#include "sample_stores.h"
#include "store_layout.h"
#include "temp_store.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
#define PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE 0x00020016
#endif

namespace {

// The child's side --------------------------------------------------------

// What the child does, and where it tells how its checks went.
constexpr const char* childVariable = "LOTAGER_TERMINAL_CHILD";
constexpr const char* logVariable = "LOTAGER_CHILD_LOG";
constexpr const char* readyVariable = "LOTAGER_CHILD_READY";
constexpr const char* pidVariable = "LOTAGER_CHILD_PID";

// The euro signs of the long text that the console child writes, three
// bytes each.
constexpr int longTextEuros = 700;

// The run's stop request and size flag, as main has them.
StopRequest childStop;
volatile std::sig_atomic_t childResized = 0;
Console childConsole;

// The checks that failed, one line each, in the file that the test names.
int childFailures = 0;

void childCheck(bool ok, const char* what) {
    if (ok) {
        return;
    }
    ++childFailures;
    const char* path = std::getenv(logVariable);
    if (path == nullptr) {
        return;
    }
    std::FILE* log = std::fopen(path, "ab");
    if (log != nullptr) {
        std::fprintf(log, "%s\n", what);
        std::fclose(log);
    }
}

// Tells the test that the child is where it waits for it.
void childReady() {
    const char* name = std::getenv(readyVariable);
    HANDLE ready = name != nullptr ? OpenEventA(EVENT_MODIFY_STATE, FALSE, name) : nullptr;
    childCheck(ready != nullptr && SetEvent(ready) != 0, "the test can't be told that I am ready");
}

// Waits for the stop request, as a run looks for it at its safe points.
bool childAwaitStop() {
    for (int slice = 0; slice < 1000 && childStop.requested == 0; ++slice) {
        Sleep(10);
    }
    return childStop.requested != 0;
}

// The console, opened as Windows gives it to a program; under Wine a
// pseudo console's child has no standard handles, so it takes the
// console's.
void childTakeConsoleAsStandardOutput() {
    if (GetStdHandle(STD_OUTPUT_HANDLE) != nullptr) {
        return;
    }
    HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    childCheck(console != INVALID_HANDLE_VALUE && SetStdHandle(STD_OUTPUT_HANDLE, console) != 0 &&
                   SetStdHandle(STD_ERROR_HANDLE, console) != 0,
               "the console can't be my standard output");
}

void childStart() {
    childCheck(catchStopSignals(&childStop), "catchStopSignals failed");
    childCheck(catchWindowChanges(&childResized), "catchWindowChanges failed");
    consoleStart(childConsole, ConsoleSignals{&childStop.requested, &childResized});
}

// A whole run's screen: more lines than the screen has rows, and
// standard-output text.
void drawReport(Console& console) {
    drawTitleBlock(console, 30, "1.0");
    for (int i = 1; i <= 20; ++i) {
        char title[32];
        std::snprintf(title, sizeof title, "Catalog \xcd%d \x82", i);
        writeCatalogLine(console, title, i * 7, 100 - i);
    }
    standardOutput(console, "error opening gone.cat\n", 23);
}

// A run as main makes it; its screen goes where the console says.
int childReport() {
    childStart();
    drawReport(childConsole);
    childCheck(!terminalPresent(childConsole.terminal), "a terminal was opened");
    consoleFinish(childConsole);
    return childFailures;
}

DWORD consoleMode(HANDLE console) {
    DWORD mode = 0;
    return GetConsoleMode(console, &mode) != 0 ? mode : 0;
}

// A run on the console: what the terminal opened, how it shows the
// report, a stop by Ctrl+C at the safe point, a change of the window's
// size, and the console as it was after the end.
int childConsoleRun() {
    childTakeConsoleAsStandardOutput();
    HANDLE console =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    childCheck(console != INVALID_HANDLE_VALUE, "CONOUT$ does not open");
    DWORD modeBefore = consoleMode(console);
    UINT codePageBefore = GetConsoleOutputCP();
    childCheck(codePageBefore != CP_UTF8, "the console starts in UTF-8: nothing to put back");
    // Text to a console, its code page not UTF-8, before the terminal opens:
    // short, and long enough to go in pieces, the first of them cut inside a
    // character unless it ends before it.
    childCheck(writePlainError("caf\xc3\xa9 \xe2\x95\x90\n", 9).written, "writePlainError failed");
    std::string euros;
    for (int i = 0; i < longTextEuros; ++i) {
        euros += "\xe2\x82\xac";
    }
    euros += "\n";
    childCheck(writePlainError(euros.data(), euros.size()).written, "writePlainError failed");

    childStart();
    const Terminal& terminal = childConsole.terminal;
    childCheck(terminalPresent(terminal), "no terminal on the console");
    childCheck(terminal.stdoutIsTerminal, "standard output is not the terminal");
    childCheck(terminal.utf8, "not UTF-8");
    bool noColour = std::getenv("NO_COLOR") != nullptr && *std::getenv("NO_COLOR") != '\0';
    childCheck(terminal.colour == !noColour, "colour is not as NO_COLOR says");
    childCheck(terminal.columns == 80 && terminal.rows == 25, "the size is not 80x25");
    DWORD wanted = ENABLE_VIRTUAL_TERMINAL_PROCESSING | DISABLE_NEWLINE_AUTO_RETURN;
    childCheck((consoleMode(console) & wanted) == wanted, "VT processing is not on");
    childCheck(GetConsoleOutputCP() == CP_UTF8, "the code page is not UTF-8");

    drawReport(childConsole);
    childReady();
    childCheck(childAwaitStop(), "no stop request came");
    childCheck(childStop.requested != 0, "Ctrl+C did not ask for a stop");

    // The window made smaller: the watcher sees it, the next write shows the
    // model through a window of the new size.
    SMALL_RECT smaller{0, 0, 59, 19};
    childCheck(SetConsoleWindowInfo(console, TRUE, &smaller) != 0, "the window can't be resized");
    for (int slice = 0; slice < 300 && childResized == 0; ++slice) {
        Sleep(10);
    }
    childCheck(childResized != 0, "the change of size was not seen");
    writeCatalogLine(childConsole, "after the stop", 1, 2);
    childCheck(terminal.columns == 60 && terminal.rows == 20, "the new size was not read");
    childCheck(!terminal.stalled && !terminal.broken, "a console that takes it all was given up");

    consoleFinish(childConsole);
    childCheck(consoleMode(console) == modeBefore, "the output mode was not put back");
    childCheck(GetConsoleOutputCP() == codePageBefore, "the code page was not put back");
    return childFailures;
}

// Draws on a console that nobody reads, after a stop: the terminal is
// given up, and the run ends.
int childBlockedConsole() {
    childStart();
    childCheck(terminalPresent(childConsole.terminal), "no terminal on the console");
    childReady();
    for (int round = 0; round < 2000 && !childConsole.terminal.stalled; ++round) {
        consoleClear(childConsole);
        drawReport(childConsole);
    }
    childCheck(childStop.requested != 0, "no stop request came");
    childCheck(childConsole.terminal.stalled, "the terminal was not given up");
    childCheck(!childConsole.terminal.broken, "the terminal failed");
    consoleFinish(childConsole);
    return childFailures;
}

// Writes to standard output, a pipe that nobody reads: the write that
// blocks ends at the stop and its grace, and so does the stream.
int childBlockedStream() {
    childCheck(catchStopSignals(&childStop), "catchStopSignals failed");
    childReady();
    static char text[256 * 1024];
    std::memset(text, 'x', sizeof text);
    StreamResult written = writePlainOutput(text, sizeof text);
    childCheck(!written.written, "the blocked write went through");
    childCheck(written.reason == EAGAIN, "the blocked write did not give up on time");
    childCheck(childStop.requested != 0, "no stop request came");
    childCheck(childStop.outputGivenUp, "standard output was not given up");
    childCheck(!writePlainOutput("more", 4).written,
               "standard output was written after it was given up");
    childCheck(writePlainError("error\n", 6).written, "standard error was given up too");
    return childFailures;
}

// Sends Ctrl+C to the console of the process named: as a key typed there,
// it reaches every process on that console.
int childSendCtrlC() {
    const char* pid = std::getenv(pidVariable);
    bool sent = pid != nullptr && FreeConsole() != 0 &&
                AttachConsole(static_cast<DWORD>(std::strtoul(pid, nullptr, 10))) != 0 &&
                SetConsoleCtrlHandler(nullptr, TRUE) != 0 &&
                GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
    return sent ? 0 : 1;
}

// Run before GoogleTest's main, in a child alone.
int runChild() {
    const char* role = std::getenv(childVariable);
    if (role == nullptr) {
        return -1;
    }
    int status = 100;
    if (std::strcmp(role, "report") == 0) {
        status = childReport();
    } else if (std::strcmp(role, "console") == 0) {
        status = childConsoleRun();
    } else if (std::strcmp(role, "blocked-console") == 0) {
        status = childBlockedConsole();
    } else if (std::strcmp(role, "blocked-stream") == 0) {
        status = childBlockedStream();
    } else if (std::strcmp(role, "ctrl-c") == 0) {
        status = childSendCtrlC();
    }
    ExitProcess(static_cast<UINT>(status));
}

[[maybe_unused]] const int childStatus = runChild();

// The test's side ---------------------------------------------------------

// This program, started again as a child.
std::wstring childCommandLine() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return L"\"" + std::wstring(path, length) + L"\"";
}

// The child's environment: this process's, with some variables set (or
// unset, for an empty value) while the child is started.
class ChildEnvironment {
  public:
    explicit ChildEnvironment(std::vector<std::pair<std::string, std::string>> settings)
        : settings_(std::move(settings)) {
        for (const auto& [name, value] : settings_) {
            SetEnvironmentVariableA(name.c_str(), value.empty() ? nullptr : value.c_str());
        }
    }
    ~ChildEnvironment() {
        for (const auto& setting : settings_) {
            SetEnvironmentVariableA(setting.first.c_str(), nullptr);
        }
    }
    ChildEnvironment(const ChildEnvironment&) = delete;
    ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  private:
    std::vector<std::pair<std::string, std::string>> settings_;
};

// A file in the temporary directory, removed at the end; its handle can be
// handed to a child.
class TemporaryFile {
  public:
    explicit TemporaryFile(const char* name) {
        char directory[MAX_PATH];
        DWORD length = GetTempPathA(MAX_PATH, directory);
        path = std::string(directory, length) + "lotager-" + std::to_string(GetCurrentProcessId()) +
               "-" + name;
        DeleteFileA(path.c_str());
    }
    ~TemporaryFile() {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
        DeleteFileA(path.c_str());
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // An inheritable handle to write it with.
    HANDLE forChild() {
        SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
        handle = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inherited, CREATE_ALWAYS, 0, nullptr);
        return handle;
    }

    std::string contents() const {
        std::string text;
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr) {
            return text;
        }
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
            text.append(buffer, got);
        }
        std::fclose(file);
        return text;
    }

    std::string path;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

// Waits for a child to end; a child still running after the time given is
// killed. Its exit status, or -1 when it had to be killed.
long awaitChild(HANDLE process, DWORD milliseconds) {
    if (WaitForSingleObject(process, milliseconds) != WAIT_OBJECT_0) {
        TerminateProcess(process, 99);
        WaitForSingleObject(process, 5000);
        return -1;
    }
    DWORD status = 0;
    GetExitCodeProcess(process, &status);
    return static_cast<long>(status);
}

// Starts a child with no console at all, its standard output and error
// the handles given.
bool startWithoutConsole(PROCESS_INFORMATION& child, HANDLE output, HANDLE error) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = error;
    std::wstring command = childCommandLine();
    return CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS,
                          nullptr, nullptr, &startup, &child) != 0;
}

// A pseudo console of 80 by 25 that the test reads the output of, and the
// child on it.
class PseudoConsole {
  public:
    PseudoConsole() {
        HANDLE inputRead = nullptr;
        HANDLE outputWrite = nullptr;
        if (CreatePipe(&inputRead, &input_, nullptr, 0) == 0 ||
            CreatePipe(&output_, &outputWrite, nullptr, 0) == 0) {
            return;
        }
        HRESULT made = CreatePseudoConsole(COORD{80, 25}, inputRead, outputWrite, 0, &console_);
        CloseHandle(inputRead);
        CloseHandle(outputWrite);
        if (FAILED(made)) {
            console_ = nullptr;
        }
    }

    ~PseudoConsole() {
        if (child_.hProcess != nullptr) {
            awaitChild(child_.hProcess, 0);
            CloseHandle(child_.hProcess);
            CloseHandle(child_.hThread);
        }
        close();
        if (input_ != nullptr) {
            CloseHandle(input_);
        }
        if (output_ != nullptr) {
            CloseHandle(output_);
        }
    }

    PseudoConsole(const PseudoConsole&) = delete;
    PseudoConsole& operator=(const PseudoConsole&) = delete;

    bool ready() const { return console_ != nullptr; }

    // Starts the child (this program, or the command line given) on the
    // console, its standard handles those given (inherited), or none.
    bool start(HANDLE output = nullptr, HANDLE error = nullptr,
               std::wstring command = childCommandLine()) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attributes_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes_.data());
        if (InitializeProcThreadAttributeList(list, 1, 0, &size) == 0 ||
            UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE, console_,
                                      sizeof console_, nullptr, nullptr) == 0) {
            return false;
        }
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.lpAttributeList = list;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdOutput = output;
        startup.StartupInfo.hStdError = error;
        bool inherit = output != nullptr || error != nullptr;
        bool started = CreateProcessW(nullptr, command.data(), nullptr, nullptr, inherit,
                                      EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                      &startup.StartupInfo, &child_) != 0;
        DeleteProcThreadAttributeList(list);
        return started;
    }

    // Takes what the console sends from now on, so that it never waits.
    void read() {
        reader_ = std::thread([this] {
            char buffer[4096];
            DWORD got = 0;
            while (ReadFile(output_, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
                std::lock_guard<std::mutex> lock(shownLock_);
                shown_.append(buffer, got);
            }
        });
    }

    // Ctrl+C on the console, from a process that attaches to it.
    bool sendCtrlC() {
        ChildEnvironment environment(
            {{childVariable, "ctrl-c"}, {pidVariable, std::to_string(child_.dwProcessId)}});
        PROCESS_INFORMATION sender{};
        if (!startWithoutConsole(sender, nullptr, nullptr)) {
            return false;
        }
        long status = awaitChild(sender.hProcess, 10000);
        CloseHandle(sender.hProcess);
        CloseHandle(sender.hThread);
        return status == 0;
    }

    HANDLE process() const { return child_.hProcess; }

    // Closes the console once the child has ended, and returns all that it
    // sent.
    std::string shown() {
        close();
        std::lock_guard<std::mutex> lock(shownLock_);
        return shown_;
    }

  private:
    void close() {
        if (console_ != nullptr) {
            if (!reader_.joinable()) {
                read(); // what is still in the pipe, so that the close can end
            }
            ClosePseudoConsole(console_);
            console_ = nullptr;
        }
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    HPCON console_ = nullptr;
    HANDLE input_ = nullptr;
    HANDLE output_ = nullptr;
    PROCESS_INFORMATION child_{};
    std::vector<char> attributes_;
    std::thread reader_;
    std::mutex shownLock_;
    std::string shown_;
};

// An event that the child sets when it is ready for the test.
class ReadyEvent {
  public:
    ReadyEvent() {
        static int count = 0;
        name = "lotager-ready-" + std::to_string(GetCurrentProcessId()) + "-" +
               std::to_string(++count);
        event_ = CreateEventA(nullptr, TRUE, FALSE, name.c_str());
    }
    ~ReadyEvent() {
        if (event_ != nullptr) {
            CloseHandle(event_);
        }
    }
    ReadyEvent(const ReadyEvent&) = delete;
    ReadyEvent& operator=(const ReadyEvent&) = delete;

    // Whether the child set it before it ended or the time ran out.
    bool await(HANDLE child, DWORD milliseconds) const {
        HANDLE either[2] = {event_, child};
        return WaitForMultipleObjects(2, either, FALSE, milliseconds) == WAIT_OBJECT_0;
    }

    std::string name;

  private:
    HANDLE event_ = nullptr;
};

// What a console without a terminal writes for the report: its standard
// error and output, as -q defers them.
DeferredOutput plainReport() {
    static DeferredOutput deferred;
    deferred = DeferredOutput{};
    Console console;
    consoleStartQuiet(console, deferred);
    drawReport(console);
    consoleFinish(console);
    return deferred;
}

struct PlainCase {
    const char* what;
    bool onConsole;      // a pseudo console, else none at all
    const char* setting; // a variable set for the child
};

TEST(WindowsTerminal, WithoutATerminalTheScreenGoesToStandardError) {
    const PlainCase cases[] = {
        {"no console (a service, output redirected)", false, "TERM="},
        {"a console, but TERM=dumb", true, "TERM=dumb"},
    };
    DeferredOutput expected = plainReport();
    for (const PlainCase& c : cases) {
        SCOPED_TRACE(c.what);
        TemporaryFile output("out.txt");
        TemporaryFile error("err.txt");
        std::string setting = c.setting;
        std::size_t equals = setting.find('=');
        ChildEnvironment environment(
            {{childVariable, "report"}, {setting.substr(0, equals), setting.substr(equals + 1)}});
        long status = -1;
        if (c.onConsole) {
            PseudoConsole console;
            ASSERT_TRUE(console.ready());
            console.read();
            ASSERT_TRUE(console.start(output.forChild(), error.forChild()));
            status = awaitChild(console.process(), 20000);
        } else {
            PROCESS_INFORMATION child{};
            ASSERT_TRUE(startWithoutConsole(child, output.forChild(), error.forChild()));
            status = awaitChild(child.hProcess, 20000);
            CloseHandle(child.hProcess);
            CloseHandle(child.hThread);
        }
        EXPECT_EQ(status, 0);
        // Bytes as the console module wrote them: standard-output text with
        // its carriage returns, once, the screen's lines with line feeds.
        EXPECT_EQ(output.contents(), "error opening gone.cat\r\n");
        EXPECT_EQ(output.contents(), std::string(expected.output.text, expected.output.used));
        EXPECT_EQ(error.contents(), std::string(expected.error.text, expected.error.used));
    }
}

// What a pseudo console sent, less what Wine's adds to what it was sent:
// a line end after every 80 characters, and the cursor hidden and shown
// around each write.
std::string unwrapped(std::string shown) {
    for (const char* added : {"\r\n", "\x1b[?25l", "\x1b[?25h"}) {
        std::size_t length = std::strlen(added);
        for (std::size_t at; (at = shown.find(added)) != std::string::npos;) {
            shown.erase(at, length);
        }
    }
    return shown;
}

TEST(WindowsTerminal, OnAConsoleARunDrawsAndEndsAtCtrlC) {
    for (const char* noColour : {"", "1"}) {
        SCOPED_TRACE(testing::Message() << "NO_COLOR=" << noColour);
        TemporaryFile log("console.log");
        ReadyEvent ready;
        ChildEnvironment environment({{childVariable, "console"},
                                      {logVariable, log.path},
                                      {readyVariable, ready.name},
                                      {"TERM", ""},
                                      {"NO_COLOR", noColour}});
        PseudoConsole console;
        ASSERT_TRUE(console.ready());
        console.read();
        ASSERT_TRUE(console.start());
        ASSERT_TRUE(ready.await(console.process(), 20000)) << log.contents();
        ASSERT_TRUE(console.sendCtrlC());
        EXPECT_EQ(awaitChild(console.process(), 20000), 0) << log.contents();
        EXPECT_EQ(log.contents(), "");
        std::string shown = unwrapped(console.shown());
        // The pseudo console shows its own rendering of the screen: the
        // texts are there, not the bytes that drew them.
        EXPECT_NE(shown.find("Warelot Item Age Utility"), std::string::npos);
        EXPECT_NE(shown.find("error opening gone.cat"), std::string::npos);
        // Text to the console outside the terminal, in UTF-16: shown as it
        // was meant whatever the console's code page.
        EXPECT_NE(shown.find("caf\xc3\xa9 \xe2\x95\x90"), std::string::npos);
        int euros = 0;
        for (std::size_t at = 0; (at = shown.find("\xe2\x82\xac", at)) != std::string::npos;
             at += 3) {
            ++euros;
        }
        EXPECT_GE(euros, longTextEuros);
        EXPECT_EQ(shown.find("\xef\xbf\xbd"), std::string::npos); // no broken character
    }
}

TEST(WindowsTerminal, AConsoleThatTakesNothingIsGivenUpAfterAStop) {
    TemporaryFile log("blocked.log");
    ReadyEvent ready;
    ChildEnvironment environment(
        {{childVariable, "blocked-console"}, {logVariable, log.path}, {readyVariable, ready.name}});
    PseudoConsole console; // not read: the console takes nothing once its pipe is full
    ASSERT_TRUE(console.ready());
    ASSERT_TRUE(console.start());
    ASSERT_TRUE(ready.await(console.process(), 20000)) << log.contents();
    Sleep(300); // the child's writes are blocked by now
    ASSERT_TRUE(console.sendCtrlC());
    EXPECT_EQ(awaitChild(console.process(), 20000), 0) << log.contents();
    EXPECT_EQ(log.contents(), "");
}

TEST(WindowsTerminal, AStreamThatTakesNothingIsGivenUpAfterAStop) {
    TemporaryFile log("stream.log");
    TemporaryFile error("err.txt");
    ReadyEvent ready;
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE pipeRead = nullptr;
    HANDLE pipeWrite = nullptr;
    ASSERT_NE(CreatePipe(&pipeRead, &pipeWrite, &inherited, 0), 0);
    ChildEnvironment environment(
        {{childVariable, "blocked-stream"}, {logVariable, log.path}, {readyVariable, ready.name}});
    PseudoConsole console;
    ASSERT_TRUE(console.ready());
    console.read();
    ASSERT_TRUE(console.start(pipeWrite, error.forChild()));
    CloseHandle(pipeWrite);
    ASSERT_TRUE(ready.await(console.process(), 20000)) << log.contents();
    Sleep(300); // the child's write is blocked by now
    ASSERT_TRUE(console.sendCtrlC());
    EXPECT_EQ(awaitChild(console.process(), 20000), 0) << log.contents();
    EXPECT_EQ(log.contents(), "");
    EXPECT_EQ(error.contents(), "error\n");
    CloseHandle(pipeRead);
}

// The built lotager.exe, beside the directory of this test program.
std::wstring lotagerProgram() {
    std::wstring self = childCommandLine();
    std::wstring path = self.substr(1, self.size() - 2);
    for (int up = 0; up < 2; ++up) {
        path.erase(path.find_last_of(L"\\/"));
    }
    return path + L"\\lotager.exe";
}

std::wstring wide(const std::string& text) {
    wchar_t converted[MAX_PATH * 2];
    int length = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, converted, MAX_PATH * 2);
    return length > 0 ? std::wstring(converted) : std::wstring();
}

// A whole run of lotager.exe on a console, its report (--plain) going to
// standard error, a pipe that is full and that nobody reads: the run does
// its work and waits with its report. Ctrl+C gives the report up, and the
// run, its work done, ends with status 1 all the same.
TEST(WindowsTerminal, ARunWhoseReportCtrlCCutShortEndsWithStatusOne) {
    const std::wstring program = lotagerProgram();
    ASSERT_NE(GetFileAttributesW(program.c_str()), INVALID_FILE_ATTRIBUTES)
        << "no lotager.exe beside the tests";
    TempStore store;
    store.write("warelot.dat", storeHeader(3, 1, 0));
    store.write("warelot.cat", "autos,Cars\r\n");
    store.write("autos.cat", purgeableRecords());

    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE pipeRead = nullptr;
    HANDLE pipeWrite = nullptr;
    ASSERT_NE(CreatePipe(&pipeRead, &pipeWrite, &inherited, 0), 0);
    ASSERT_NE(SetHandleInformation(pipeRead, HANDLE_FLAG_INHERIT, 0), 0);
    // Filled by a write of the test's own, which waits as long as the pipe
    // is open.
    std::thread filler([pipeWrite] {
        static const std::string block(64 * 1024, 'f');
        DWORD written = 0;
        while (WriteFile(pipeWrite, block.data(), static_cast<DWORD>(block.size()), &written,
                         nullptr) != 0) {
        }
    });
    // Full once the filler's bytes are in it and its write waits: the first
    // shows, then a moment for the second (the filler may start late on a
    // loaded machine).
    DWORD available = 0;
    for (int i = 0; i < 1000 && available == 0; ++i) {
        if (PeekNamedPipe(pipeRead, nullptr, 0, nullptr, &available, nullptr) == 0) {
            break;
        }
        Sleep(available == 0 ? 10 : 0);
    }
    EXPECT_GT(available, 0U) << "the filler wrote nothing into the pipe";
    Sleep(300);
    TemporaryFile output("out.txt");
    PseudoConsole console;
    ASSERT_TRUE(console.ready());
    console.read();
    std::wstring command = L"\"" + program + L"\" --plain -C \"" + wide(store.path()) + L"\" 30";
    bool started = console.start(output.forChild(), pipeWrite, command);
    bool purged = false;
    for (int i = 0; started && !purged && i < 2000; ++i) {
        purged = store.read("autos.cat") == purgedRecords() &&
                 headerCounts(store.read("warelot.dat")).items == 1;
        Sleep(10);
    }
    Sleep(300);
    bool waiting = started && WaitForSingleObject(console.process(), 0) == WAIT_TIMEOUT;
    bool stopped = waiting && console.sendCtrlC();
    long status = started ? awaitChild(console.process(), 20000) : -1;
    CloseHandle(pipeRead);
    filler.join();
    CloseHandle(pipeWrite);

    ASSERT_TRUE(started);
    EXPECT_TRUE(purged) << "the run did not do its work";
    EXPECT_TRUE(waiting) << "the run did not wait with its report";
    EXPECT_TRUE(stopped);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(store.read("autos.bak"), purgeableRecords());
    EXPECT_EQ(temporaryNames(store.path()), std::vector<std::string>{});
}

} // namespace
