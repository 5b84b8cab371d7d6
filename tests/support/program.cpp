/*
 * Starts the processes that tests need and turns their ends into plain results. A Command is
 * filled in by programCommand or by a test; startProcess builds its argument and environment
 * lists, forks, and the child sets itself up before exec. A captured run owns a temporary
 * directory with its two output files, which finishRun reads once waitProcess has reaped the
 * child, so the StartedRun has to live until then. A process can be reaped only once, and several
 * of the watching helpers call waitpid too, so the order in which they are used on one run
 * matters.
 */
#include "program.h"

#include "pseudo_terminal.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Pointers to the strings, then a null pointer: an argument or environment
// list for exec, good while the strings are.
std::vector<char*> execList(std::vector<std::string>& strings) {
    std::vector<char*> list;
    list.reserve(strings.size() + 1);
    for (std::string& entry : strings) {
        // The pointer leads into the string's own buffer, which for a short string can lie inside
        // the string object. Adding to the vector afterwards could move the strings and leave
        // these pointers dangling.
        list.push_back(entry.data());
    }
    list.push_back(nullptr);
    return list;
}

// Compares the name with its equals sign: for TERM=xterm five characters are compared, so an
// inherited TERMINFO entry does not match. An assignment without an equals sign matches nothing.
bool sameName(const char* entry, const std::string& assignment) {
    std::size_t length = assignment.find('=');
    return length != std::string::npos && std::strncmp(entry, assignment.c_str(), length + 1) == 0;
}

// Copies the inherited entries that are neither replaced nor left out, then adds the command's
// own. Those are not tested against leaveOut, so a command can leave out LC_ and still set LC_ALL.
// An empty string in leaveOut would match every inherited entry.
std::vector<std::string> environmentFor(const Command& command) {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        bool replaced = false;
        for (const std::string& assignment : command.environment) {
            replaced = replaced || sameName(*entry, assignment);
        }
        for (const std::string& start : command.leaveOut) {
            replaced = replaced || std::strncmp(*entry, start.c_str(), start.size()) == 0;
        }
        if (!replaced) {
            environment.emplace_back(*entry);
        }
    }
    environment.insert(environment.end(), command.environment.begin(), command.environment.end());
    return environment;
}

// In the child: the descriptor becomes the standard one, open across exec.
bool becomes(int fd, int standard) {
    if (fd < 0) {
        return false;
    }
    // dup2 onto the same number changes nothing and would leave close-on-exec set, so the flag is
    // cleared by hand. A real duplicate starts without the flag.
    if (fd == standard) {
        return fcntl(fd, F_SETFD, 0) == 0;
    }
    return dup2(fd, standard) == standard;
}

int openOutput(const std::string& path) {
    if (path.empty()) {
        return open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// In the child, after fork: only system calls from here on.
[[noreturn]] void becomeCommand(const Command& command, char* const* argv, char** envp) {
    // The child leaves by _exit here and below, so that it neither runs the test program's exit
    // handlers nor flushes buffers copied from it. Status 127 stands for a failed setup as well as
    // a failed exec.
    if (command.session && setsid() < 0) {
        _exit(127);
    }
    // Opened in a new session, the terminal becomes its controlling one; it
    // takes each standard stream that no file was given for.
    int terminal = -1;
    if (!command.terminal.empty() &&
        (terminal = open(command.terminal.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
        _exit(127);
    }
    int input = !command.input.empty() || terminal < 0
                    ? open(command.input.empty() ? "/dev/null" : command.input.c_str(),
                           O_RDONLY | O_CLOEXEC)
                    : terminal;
    int output = !command.output.empty() || terminal < 0 ? openOutput(command.output) : terminal;
    int error = !command.error.empty() || terminal < 0 ? openOutput(command.error) : terminal;
    if (!becomes(input, 0) || !becomes(output, 1) || !becomes(error, 2)) {
        _exit(127);
    }
    // The streams were opened before this, so their relative paths count from the test's
    // directory, while a relative program path with a slash counts from the new one.
    if (!command.directory.empty() && chdir(command.directory.c_str()) != 0) {
        _exit(127);
    }
    if (command.identity) {
        const Identity& identity = *command.identity;
        // The user changes last: once root is given up, the groups could no longer be set. An
        // empty group list drops all supplementary groups. The streams are open and the directory
        // entered by now, so both happen under the test's own identity.
        if (setgroups(identity.groups.size(), identity.groups.data()) != 0 ||
            setgid(identity.group) != 0 || setuid(identity.user) != 0) {
            _exit(126);
        }
    }
    // A pending alarm survives exec, so the limit holds for the program itself.
    if (command.alarmSeconds != 0) {
        alarm(command.alarmSeconds);
    }
    // execvp takes both the new environment and the PATH it searches from environ, so a PATH given
    // by the command decides where the program is found.
    environ = envp;
    execvp(command.program.c_str(), argv);
    _exit(127);
}

// An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 137.
int statusOf(int waitStatus) {
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

} // namespace

const char* lotagerPath() {
    return LOTAGER_PATH;
}
const char* mkstorePath() {
    return MKSTORE_PATH;
}
const char* faketimeLibrary() {
    return FAKETIME_LIBRARY;
}
const char* faultInjectPreload() {
    return FAULTINJECT_PRELOAD;
}
bool faultInjectorBuilt() {
    return *faultInjectPreload() != '\0';
}

// Only the exact value 1 chooses the Windows build; unset or anything else means the native one.
ProgramBuild testedBuild() {
    const char* windows = std::getenv("LOTAGER_TEST_WINDOWS");
    return windows != nullptr && std::strcmp(windows, "1") == 0 ? ProgramBuild::windows
                                                                : ProgramBuild::native;
}

const char* windowsProgramPath() {
    return LOTAGER_WINDOWS_PROGRAM;
}

bool requireLinuxProgram(const std::string& reason) {
    if (testedBuild() == ProgramBuild::native) {
        return true;
    }
    // GTEST_SKIP returns from the function it stands in, which must return void, hence the lambda.
    // It leaves only the lambda, so the test body goes on unless the caller acts on the false
    // returned here.
    [&reason]() { GTEST_SKIP() << "the Windows build under Wine: " << reason; }();
    return false;
}

int stopSignal() {
    return testedBuild() == ProgramBuild::windows ? SIGINT : SIGTERM;
}

bool requireTool(const std::string& reason, bool available) {
    if (available) {
        return true;
    }
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::strcmp(ci, "true") == 0) {
        // A fatal failure, so that a test body does not run after a SetUp
        // that asked.
        [&reason]() { FAIL() << reason << " (under CI=true every test must run)"; }();
    } else {
        [&reason]() { GTEST_SKIP() << reason; }();
    }
    return false;
}

bool canChangeIdentity() {
    return geteuid() == 0;
}

// Both lists are built before fork, because the child should not allocate memory: another thread
// may have held the allocator's lock at that moment. The child works on its own copy of them. Only
// a failed fork shows in the value returned; a failed setup or exec shows later, as the exit
// status.
pid_t startProcess(const Command& command) {
    std::vector<std::string> environment = environmentFor(command);
    std::vector<char*> envp = execList(environment);
    std::vector<std::string> argumentCopy;
    argumentCopy.push_back(command.name.empty() ? command.program : command.name);
    argumentCopy.insert(argumentCopy.end(), command.arguments.begin(), command.arguments.end());
    std::vector<char*> argv = execList(argumentCopy);
    pid_t child = fork();
    if (child == 0) {
        becomeCommand(command, argv.data(), envp.data());
    }
    return child;
}

// With seconds 0 it blocks in waitpid; otherwise it polls about every 2 ms against a steady clock,
// which changes of the system time do not move. A negative pid or a failed waitpid fails the test
// and leaves the status at -1.
Ending waitProcess(pid_t pid, int seconds) {
    Ending ending;
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return ending;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, seconds == 0 ? 0 : WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << std::strerror(errno);
            return ending;
        }
        if (seconds != 0 && std::chrono::steady_clock::now() >= deadline) {
            ending.timedOut = true;
            kill(pid, SIGKILL);
            // The killed child still has to be reaped, or it would stay a zombie and have no
            // status to report, normally 137.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        if (done == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ending.status = statusOf(status);
    return ending;
}

// The command is a copy, so the caller's own keeps its streams; any output or error file it named
// is replaced here.
StartedRun startCaptured(Command command) {
    StartedRun run;
    run.capture = std::make_unique<TempStore>();
    command.output = run.capture->file("stdout");
    command.error = run.capture->file("stderr");
    run.pid = startProcess(command);
    return run;
}

RunResult finishRun(StartedRun& run, int seconds) {
    Ending ending = waitProcess(run.pid, seconds);
    // Once reaped, the number may go to another process. With -1, a second finishRun fails the
    // test instead of waiting for a stranger.
    run.pid = -1;
    RunResult result;
    result.status = ending.status;
    result.timedOut = ending.timedOut;
    // A file that cannot be read, as when the child failed before opening it, counts as empty
    // output.
    result.out = readFile(run.capture->file("stdout")).value_or("");
    result.err = readFile(run.capture->file("stderr")).value_or("");
    return result;
}

RunResult runCaptured(const Command& command, int seconds) {
    StartedRun run = startCaptured(command);
    return finishRun(run, seconds);
}

void inUtf8Locale(Command& command) {
    command.environment.emplace_back("LC_ALL=C.UTF-8");
    // LC_ alone covers the whole family, while LANG with its equals sign leaves LANGUAGE
    // inherited.
    command.leaveOut.emplace_back("LC_");
    command.leaveOut.emplace_back("LANG=");
}

void asColourTerminal(Command& command) {
    command.environment.emplace_back("TERM=xterm");
    command.leaveOut.emplace_back("NO_COLOR=");
}

void onColourTerminal(Command& command, const std::string& terminal) {
    command.terminal = terminal;
    asColourTerminal(command);
}

TerminalRun runOnPseudoTerminal(Command command, int columns, int rows, std::chrono::seconds idle) {
    TerminalRun run;
    PseudoTerminal terminal;
    // The size is set before the start, so the program finds it from its first look.
    if (!terminal.ready() || !terminal.setSize(columns, rows)) {
        ADD_FAILURE() << "no pseudo-terminal: " << terminal.problem;
        return run;
    }
    command.terminal = terminal.slaveName;
    pid_t child = startProcess(command);
    // The run alone holds the terminal's slave side from here.
    EXPECT_TRUE(terminal.closeSlave()) << std::strerror(errno);
    if (child <= 0) {
        ADD_FAILURE() << "the run did not start: " << std::strerror(errno);
        return run;
    }
    int status = 0;
    EXPECT_TRUE(terminal.readUntilEnded(child, run.terminal, status, idle))
        << "the run hung; the terminal was sent " << testing::PrintToString(run.terminal);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

Command programCommand(const std::string& dir, const std::vector<std::string>& arguments,
                       const RunOptions& options) {
    Command command;
    // A build named in the options goes before the one the environment chooses.
    if (options.build.value_or(testedBuild()) == ProgramBuild::windows) {
        // The wrapper execs Wine, and Wine runs the program in the same
        // process: the process started is the program, for its signals and
        // its end.
        if (*windowsProgramPath() == '\0') {
            ADD_FAILURE() << "no Windows build to test: configure with "
                             "-DLOTAGER_WINDOWS_PROGRAM=.../lotager.exe";
        }
        command.program = WINE_RUN_PATH;
        // The wrapper takes the program's path as its first argument, so this must come before the
        // run's own arguments are added.
        command.arguments.emplace_back(windowsProgramPath());
        command.environment.emplace_back("WINEPREFIX=" LOTAGER_WINDOWS_PREFIX);
    } else {
        command.program = lotagerPath();
        command.name = "lotager";
    }
    command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
    command.directory = dir;
    std::string preload = options.preload;
    if (options.fakeTime) {
        // LD_PRELOAD is a single variable, so both libraries share it, separated by a space; the
        // loader searches them in that order, libfaketime first.
        std::string both = faketimeLibrary();
        if (!preload.empty()) {
            both.append(" ").append(preload);
        }
        preload = both;
        command.environment.emplace_back("FAKETIME_NO_CACHE=1");
    }
    if (!preload.empty()) {
        command.environment.push_back(std::string("LD_PRELOAD=").append(preload));
    }
    command.environment.insert(command.environment.end(), options.environment.begin(),
                               options.environment.end());
    command.identity = options.identity;
    return command;
}

RunResult runProgram(const std::string& dir, const std::vector<std::string>& arguments,
                     const RunOptions& options) {
    Command command = programCommand(dir, arguments, options);
    // A hung run ends by the alarm instead of blocking the test.
    command.alarmSeconds = 120;
    // Waiting has no limit of its own here, so a run ended by the alarm reports its signal in the
    // status and timedOut stays false.
    return runCaptured(command, 0);
}

// No alarm is set; the time limit is the one later given to finishRun.
StartedRun startProgram(const std::string& dir, const std::vector<std::string>& arguments,
                        const RunOptions& options) {
    return startCaptured(programCommand(dir, arguments, options));
}

bool isStopped(pid_t pid) {
    std::string text = readFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
    // The state letter follows the command name, which stands in parentheses and may hold some
    // itself. In "42 (a) b) T 1" the last closing one is the right one, and T stands two places
    // after it. A process that is gone reads as empty text, hence false.
    std::size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T';
}

bool stoppedItself(pid_t pid) {
    int status = 0;
    // WUNTRACED makes waitpid report stops as well as ends. If the run ended instead, it is reaped
    // here and its status is not kept.
    while (waitpid(pid, &status, WUNTRACED) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFSTOPPED(status);
}

bool requireFaultInjector(const std::string& withoutIt) {
    // The build is asked first, so on a Windows run the test is skipped before requireTool could
    // fail it under CI=true.
    return requireLinuxProgram(linuxOnly::injector) &&
           requireTool("the fault injector is not built here (Linux with glibc only): " + withoutIt,
                       faultInjectorBuilt());
}

RunOptions faultAtCall(const std::string& kind, int nth, const std::string& effect) {
    RunOptions options;
    options.preload = faultInjectPreload();
    // For rename, 2 and ERRNO=EIO the settings are FAULTINJECT_OP=rename, FAULTINJECT_NTH=2 and
    // FAULTINJECT_ERRNO=EIO.
    options.environment = {"FAULTINJECT_OP=" + kind, "FAULTINJECT_NTH=" + std::to_string(nth),
                           "FAULTINJECT_" + effect};
    return options;
}

std::string callLogOfCopy(const TempStore& store, const std::vector<std::string>& arguments) {
    TempStore copy;
    for (const std::string& name : store.names()) {
        copy.write(name, store.read(name));
    }
    // The log has a directory of its own, so that it does not turn up among the files of the store
    // being run on.
    TempStore logs;
    RunOptions options;
    options.preload = faultInjectPreload();
    options.environment = {"FAULTINJECT_LOG=" + logs.file("calls.log")};
    RunResult run = runProgram(copy.path(), arguments, options);
    EXPECT_EQ(run.status, 0) << run.err;
    return logs.read("calls.log");
}

bool reachedWhileRunning(const StartedRun& run, const std::function<bool()>& reached,
                         std::chrono::microseconds pause) {
    // The default pause of 200 microseconds gives 300,000 polls. The minute counts the pauses
    // alone, not the time spent in reached. The pause must be above zero, for this division, and
    // below one second, since it all goes into the nanoseconds field.
    const long polls = std::chrono::microseconds(std::chrono::minutes(1)) / pause;
    const timespec interval{0, static_cast<long>(pause.count()) * 1000};
    for (long poll = 0; poll < polls; ++poll) {
        if (reached()) {
            return true;
        }
        // Zero means that the run goes on. Any other answer is an end or an error; an ended run is
        // reaped here, so its status cannot be fetched afterwards.
        if (waitpid(run.pid, nullptr, WNOHANG) != 0) {
            return false;
        }
        nanosleep(&interval, nullptr);
    }
    return false;
}

bool madeFirstTemporary(const StartedRun& run, const std::string& dir) {
    // Any temporary name counts, so the directory must hold none before the run starts.
    return reachedWhileRunning(run, [&dir] { return !temporaryNames(dir).empty(); });
}
