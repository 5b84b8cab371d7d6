// lotager: removes old items from the catalogs of a Warelot store.
#include "run/options.h"
#include "run/run.h"
#include "screen/report.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// The program-wide storage: one of each, for the whole run.
Program program;

volatile std::sig_atomic_t stopRequested = 0;
volatile std::sig_atomic_t windowChanged = 0;

void requestStop(int) {
    stopRequested = 1;
}

void noteWindowChange(int) {
    windowChanged = 1;
}

// An interrupt, a terminate or a hang-up ends the run at the next safe
// point instead of in the middle of a catalog's copy. A closed pipe on
// standard output makes its writes fail instead of ending the run.
bool installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    if (sigemptyset(&action.sa_mask) != 0) {
        return false;
    }
    const int endingSignals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int signal : endingSignals) {
        if (sigaction(signal, &action, nullptr) != 0) {
            return false;
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    return sigemptyset(&ignore.sa_mask) == 0 && sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

enum OptionsExit { exitWrongOption = 2 };

// Plain text of lotager's own, on standard output or standard error, with
// line feeds alone: the pieces one after another. False, with errno set,
// when the stream did not take them.
bool writePlain(std::FILE* stream, std::initializer_list<const char*> pieces) {
    for (const char* piece : pieces) {
        if (std::fputs(piece, stream) == EOF) {
            return false;
        }
    }
    return std::fflush(stream) == 0;
}

// --help and --version: standard output alone, nothing else is looked at.
int showText(std::initializer_list<const char*> pieces) {
    if (writePlain(stdout, pieces)) {
        return exitComplete;
    }
    writePlain(stderr, {"lotager: standard output: ", std::strerror(errno), "\n"});
    return exitEarly;
}

// A change of the terminal's size is noted for the console, which shows the
// screen again at its next write; the calls that the signal interrupts go on.
bool installWindowHandler() {
    struct sigaction action {};
    action.sa_handler = noteWindowChange;
    action.sa_flags = SA_RESTART;
    return sigemptyset(&action.sa_mask) == 0 && sigaction(SIGWINCH, &action, nullptr) == 0;
}

} // namespace

int main(int argc, char** argv) {
    // The options come first: a wrong one, --help and --version end the run
    // before the store is read or the console is started.
    Options options = parseOptions(argc - 1, argv + 1);
    if (options.status != OptionStatus::ok) {
        char text[optionErrorTextSize];
        optionErrorText(options, text);
        writePlain(stderr, {text});
        return exitWrongOption;
    }
    if (options.help) {
        return showText({helpText});
    }
    if (options.version) {
        char version[versionTextSize];
        versionText(revisionKeyword, version);
        return showText({"lotager ", version, "\n"});
    }
    // Without the handlers a signal ends the run wherever it is; the way a
    // catalog is replaced loses nothing then either, so the run goes on.
    program.stop = installSignalHandlers() ? &stopRequested : nullptr;
    // Without it the screen keeps the size it had at the start.
    volatile std::sig_atomic_t* resized = installWindowHandler() ? &windowChanged : nullptr;
    ConsoleSignals signals{program.stop, resized};
    // --plain: the report goes to standard error as the text of a run
    // without a terminal, even when there is one. --check and
    // --fix-counters draw nothing.
    if (options.mode == RunMode::check || options.mode == RunMode::fixCounters) {
        consoleStartHeadless(program.console);
    } else if (options.plain) {
        consoleStartPlain(program.console, signals);
    } else {
        consoleStart(program.console, signals);
    }
    int status = runStore(program, options);
    // A reason on standard error starts a line of its own, on the terminal
    // too: the cursor goes to the start of its row, which holds nothing,
    // every line of the screen having ended with a line end.
    if (program.diagnostics.used > 0) {
        consoleMoveTo(program.console, 1, program.console.row);
    }
    consoleFinish(program.console);
    // Standard error is the only place for the reasons; if it is gone, so
    // are they, and the run's outcome stays what it was.
    writeDiagnostics(program);
    return status;
}
