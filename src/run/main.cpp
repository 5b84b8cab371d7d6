// lotager: removes old items from the catalogs of a Warelot store.
#include "run/run.h"

#include <csignal>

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
    // Without the handlers a signal ends the run wherever it is; the way a
    // catalog is replaced loses nothing then either, so the run goes on.
    program.stop = installSignalHandlers() ? &stopRequested : nullptr;
    // Without it the screen keeps the size it had at the start.
    volatile std::sig_atomic_t* resized = installWindowHandler() ? &windowChanged : nullptr;
    consoleStart(program.console, ConsoleSignals{program.stop, resized});
    int status = runLotager(program, argc - 1, argv + 1);
    consoleFinish(program.console);
    return status;
}
