// Starting programs from a test: the built lotager on a store, and the tools
// around it (mkstore, tmux). One way to start a process, with its
// arguments, environment, directory, standard streams and session, and an
// end for one that hangs.
#pragma once

#include "temp_store.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Paths of the built programs and libraries, set by the build.
const char* lotagerPath();
const char* mkstorePath();        // empty when mkstore is not built
const char* faketimeLibrary();    // empty when libfaketime is not installed
const char* faultInjectPreload(); // LD_PRELOAD value that loads the fault injector
bool faultInjectorBuilt();

// Which build of lotager the whole-program tests start: this build's own,
// or a Windows build's lotager.exe, run under Wine by scripts/wine-run.sh in
// that build's prefix (configured with -DLOTAGER_WINDOWS_PROGRAM=...; the
// tests run it when LOTAGER_TEST_WINDOWS=1, as ctest's Windows.* tests do).
enum class ProgramBuild { native, windows };
ProgramBuild testedBuild();
const char* windowsProgramPath(); // empty when no Windows build was configured

// For a test that needs what only the Linux program has (a library
// preloaded into it, a pseudo-terminal or tmux as its terminal, another
// user's identity, POSIX signals, permission bits...): true when the Linux
// build is tested. On the run of the Windows build the test is skipped with
// the reason, also under CI=true: nothing is missing, the Windows program
// cannot be tested so. The caller returns at once, as with requireTool.
bool requireLinuxProgram(const std::string& reason);

// The reasons that several tests give requireLinuxProgram.
namespace linuxOnly {
inline constexpr const char* injector =
    "the fault injector is a library preloaded into a Linux program";
inline constexpr const char* terminal =
    "its terminal is a pseudo-terminal or tmux, which a Windows program under Wine sees through "
    "Wine's own console";
inline constexpr const char* identity =
    "it runs lotager as other users, and Wine runs as the owner of its prefix alone";
inline constexpr const char* heldLock =
    "the test holds the store's lock as a Linux run holds it (flock on the directory, seen in "
    "/proc); runs of the Windows build are tried against each other";
inline constexpr const char* mountNamespace =
    "its file system is mounted in the test's own mount namespace, which the wineserver that "
    "every run shares does not see";
inline constexpr const char* symbolicLink =
    "Wine follows a symbolic link as the file it leads to, and makes no reparse points";
inline constexpr const char* permissions =
    "Windows keeps a file's access in its security descriptor, which Wine makes up from the "
    "permission bits";
inline constexpr const char* fileFlags =
    "immutable and append-only are Linux's own flags (chattr), which Wine does not show";
inline constexpr const char* posixSignal =
    "SIGTERM and SIGHUP end a program under Wine at once; the stop of a Windows program is the "
    "console's Ctrl+C (SIGINT)";
} // namespace linuxOnly

// For a test that needs the fault injector (faultAtCall, callLogOfCopy):
// true when it can be had, the Linux build tested (requireLinuxProgram) and
// the injector built (requireTool, with what the test cannot try without
// it). The caller returns at once, as with requireTool.
bool requireFaultInjector(const std::string& withoutIt);

// The signal that asks a run to stop where a test only wants it stopped:
// SIGTERM, as a service manager sends it, and SIGINT for the Windows build,
// whose stop Wine makes a console Ctrl+C of.
int stopSignal();

// For a test that needs a tool: whether it is there. When it is not, the
// test is skipped with the reason, or fails under CI=true, where a green run
// must mean that every test ran; the caller returns at once:
//     if (!requireTool("tmux is not installed: ...", tmuxInstalled())) return;
bool requireTool(const std::string& reason, bool available);

// Who a process runs as: set after fork, before exec, by a test that runs
// as root (a user and groups that need not exist anywhere else).
struct Identity {
    uid_t user = 0;
    gid_t group = 0;           // the primary group
    std::vector<gid_t> groups; // the supplementary groups
};

// Whether this process may take any identity (it runs as root).
bool canChangeIdentity();

struct Command {
    std::string program;                  // a path, or a name looked up on PATH
    std::vector<std::string> arguments;   // after the name
    std::string name;                     // argv[0]; empty: the program
    std::vector<std::string> environment; // NAME=value, in place of an inherited NAME
    std::vector<std::string> leaveOut;    // inherited entries that start so are not passed on
    std::string directory;                // where it runs; empty: here
    std::string input;         // a file for standard input; empty: /dev/null or the terminal
    std::string output;        // a file made afresh for standard output; empty: /dev/null
    std::string error;         // the same for standard error
    std::string terminal;      // the session's own terminal, for each stream not given a file
    bool session = true;       // a session of its own (no controlling terminal)
    unsigned alarmSeconds = 0; // not 0: a hung process ends by SIGALRM then
    std::optional<Identity> identity; // set: the process runs as it (status 126 if it cannot)
};

// Makes the command run in the UTF-8 locale whatever this process's is:
// LC_ALL=C.UTF-8, and no inherited LC_ or LANG entry passed on.
void inUtf8Locale(Command& command);

// Makes the command see a colour terminal, whatever this process's
// environment: TERM=xterm, and no NO_COLOR passed on.
void asColourTerminal(Command& command);
// The same, on the terminal at the path given (its controlling one, and
// every standard stream that no file was given for).
void onColourTerminal(Command& command, const std::string& terminal);

// Starts the command; standard input is /dev/null unless a terminal is
// given. The process id, or -1 when fork failed.
pid_t startProcess(const Command& command);

// A run of the command to its end on a new pseudo-terminal of the size
// given (0 by 0: a terminal that does not say), its controlling terminal,
// which takes every standard stream that no file was given for. A run that
// sends nothing for the idle time and does not end is killed: a failure of
// the test.
struct TerminalRun {
    int status = -1;      // exit status, or 128 + signal; -1: it never ran
    std::string terminal; // all that the terminal was sent
};
TerminalRun runOnPseudoTerminal(Command command, int columns = 0, int rows = 0,
                                std::chrono::seconds idle = std::chrono::seconds(20));

struct Ending {
    int status = -1; // exit status, or 128 + signal
    bool timedOut = false;
};
// Waits for the process to end; with seconds not 0, at most that long, then
// kills it.
Ending waitProcess(pid_t pid, int seconds);

struct RunResult {
    int status = -1; // exit status, or 128 + signal
    bool timedOut = false;
    std::string out; // standard output
    std::string err; // standard error: the final screen without a terminal
};

// A process started with its standard output and error captured, which the
// test can signal while it runs.
struct StartedRun {
    pid_t pid = -1;
    std::unique_ptr<TempStore> capture; // its standard output and error
};
StartedRun startCaptured(Command command);
// Waits for it to end (see waitProcess) and takes what it wrote.
RunResult finishRun(StartedRun& run, int seconds);
RunResult runCaptured(const Command& command, int seconds);

// Runs of the built lotager in a store's directory, in a session of its own
// (no controlling terminal, so the screen goes to standard error).
struct RunOptions {
    std::vector<std::string> environment; // NAME=value entries
    bool fakeTime = false;                // preload libfaketime (FAKETIME must be given)
    std::string preload;                  // further library to preload
    std::optional<Identity> identity;     // set: it runs as this user (see Command)
    std::optional<ProgramBuild> build;    // unset: the tested build
};
Command programCommand(const std::string& dir, const std::vector<std::string>& arguments,
                       const RunOptions& options = {});
// Runs it to its end; a hung run ends after two minutes with 128 + SIGALRM.
RunResult runProgram(const std::string& dir, const std::vector<std::string>& arguments,
                     const RunOptions& options = {});
StartedRun startProgram(const std::string& dir, const std::vector<std::string>& arguments,
                        const RunOptions& options = {});

// The fault injector's log of a run without faults on a copy of the store,
// which is left as it is: one counted call a line, its class, its number
// from 1 within the class, and what it is about. A failure of the test when
// the run fails.
std::string callLogOfCopy(const TempStore& store, const std::vector<std::string>& arguments);

// Whether the moment came while the run went on: asked every pause for a
// minute at most; false when the run ended first or the minute went by.
bool reachedWhileRunning(const StartedRun& run, const std::function<bool()>& reached,
                         std::chrono::microseconds pause = std::chrono::microseconds(200));
// Whether the run made its first temporary file in the directory: it is
// past the store's lock, in its first catalog.
bool madeFirstTemporary(const StartedRun& run, const std::string& dir);

// A run held by the fault injector's ACTION=stop-after, which stops the
// process itself right after the call. Whether the process is stopped (by a
// signal), as /proc says; any process, not only a child of this one.
bool isStopped(pid_t pid);
// Waits until the run (a child of this process) stops itself; false when it
// ended instead. Each stop is reported once, however soon the next one
// follows a continue.
bool stoppedItself(pid_t pid);

// Options under which the fault injector meets the nth call of the kind
// (its class: open, read, rename, ...) with the effect, one of its own
// settings without the FAULTINJECT_ prefix: "ERRNO=EIO" fails the call,
// "ACTION=kill-after" kills the run right after it.
RunOptions faultAtCall(const std::string& kind, int nth, const std::string& effect);
