// lotager: removes old items from the catalogs of a Warelot store.
#include "process/process.h"
#include "run/diagnostics.h"
#include "run/locked_run.h"
#include "run/options.h"
#include "run/program.h"
#include "screen/report.h"
#include "screen/terminal.h"

#include <csignal>
#include <cstring>
#include <initializer_list>

namespace {

// The program-wide storage: one of each, for the whole run.
Program program;
ProcessArguments processArguments;

// Set by the signal handlers: a stop asked for (and the standard streams
// given up after it), the terminal's size changed.
StopRequest stopRequest;
volatile std::sig_atomic_t windowChanged = 0;

// Pieces of plain text one after another, by one of the process's plain
// writes; the first write that the stream did not take all of says why.
StreamResult writePieces(StreamResult (*write)(const char*, std::size_t),
                         std::initializer_list<const char*> pieces) {
    for (const char* piece : pieces) {
        StreamResult written = write(piece, std::strlen(piece));
        if (!written.written) {
            return written;
        }
    }
    return {};
}

// -q: a run that failed writes the report it deferred, as a plain run
// would have written it, before its reasons.
void writeDeferredReport(Program& run) {
    DeferredOutput& deferred = run.deferred;
    if (deferred.error.cut || deferred.output.cut) {
        diagnoseOutside(run.diagnostics, nullptr,
                        "the report was too long to hold: its end is left out");
    }
    StreamResult written = writeDeferredOutput(deferred);
    if (!written.written) {
        diagnoseOutside(run.diagnostics, "standard output", "cannot be written",
                        std::strerror(written.reason));
    }
}

// Whether a stop request cut the run's output short: a standard stream or
// the terminal given up after it, its text dropped.
bool cutShortByStop(const Program& run) {
    return stopRequest.outputGivenUp || stopRequest.errorGivenUp || consoleGivenUp(run.console);
}

// --help and --version: standard output alone, nothing else is looked at.
int showText(std::initializer_list<const char*> pieces) {
    StreamResult written = writePieces(writePlainOutput, pieces);
    if (written.written) {
        return exitComplete;
    }
    // Standard error's failure, after standard output's, has nowhere to go.
    writePieces(writePlainError,
                {"lotager: standard output: ", std::strerror(written.reason), "\n"});
    return exitEarly;
}

} // namespace

int main(int argc, char** argv) {
    // The arguments as UTF-8, and local time in the system's own rules,
    // before anything looks at either. Where the command line cannot be
    // read again, main's arguments serve.
    takeProcessStart(argc, argv, processArguments);
    // The options come first: a wrong one, --help and --version end the run
    // before the store is read or the console is started.
    Options options = parseOptions(processArguments.count - 1, processArguments.values + 1);
    if (options.status != OptionStatus::ok) {
        char text[optionErrorTextSize];
        optionErrorText(options, text);
        writePieces(writePlainError, {text});
        return exitWrongOption;
    }
    if (options.help) {
        return showText({helpText});
    }
    if (options.version) {
        char version[versionTextSize];
        versionText(revisionKeyword, version);
        return showText({"lotager ", version, "\n", copyrightText});
    }
    // The day count and the keywords are judged before anything is read:
    // a misread argument is a warning, or with --strict a mistake as a
    // wrong option is.
    if (options.mode == RunMode::purge || options.mode == RunMode::dryRun) {
        if (!diagnoseArguments(program.diagnostics, options.argumentCount, options.arguments,
                               options.strict) &&
            options.strict) {
            writeDiagnostics(program.diagnostics);
            writePieces(writePlainError, {"Try 'lotager --help'.\n"});
            return exitWrongOption;
        }
    }
    // Without the handlers a signal ends the run wherever it is; the way a
    // catalog is replaced loses nothing then either, so the run goes on.
    program.stop = catchStopSignals(&stopRequest) ? &stopRequest.requested : nullptr;
    // Without it the screen keeps the size it had at the start.
    volatile std::sig_atomic_t* resized =
        catchWindowChanges(&windowChanged) ? &windowChanged : nullptr;
    ConsoleSignals signals{program.stop, resized};
    // --plain: the report goes to standard error as the text of a run
    // without a terminal, even when there is one. --check and
    // --fix-counters draw nothing. -q draws nothing either, and defers what
    // a plain run writes until the run's end.
    if (options.quiet) {
        consoleStartQuiet(program.console, program.deferred);
    } else if (options.mode == RunMode::check || options.mode == RunMode::fixCounters ||
               options.mode == RunMode::undo || options.mode == RunMode::undoDryRun) {
        consoleStartHeadless(program.console);
    } else if (options.plain) {
        consoleStartPlain(program.console, signals);
    } else {
        consoleStart(program.console, signals);
    }
    int status = runLocked(program, options);
    // A reason on standard error starts a line of its own, on the terminal
    // too.
    if (program.diagnostics.used > 0) {
        consoleStartLine(program.console);
    }
    consoleFinish(program.console);
    if (options.quiet && status != exitComplete) {
        writeDeferredReport(program);
    }
    // A run whose report a stop cut short ends with status 1, whatever it
    // had done: the operator did not see how it went. It says so where
    // standard error still takes it.
    if (status == exitComplete && cutShortByStop(program)) {
        diagnoseCutShort(program.diagnostics);
        status = exitEarly;
    }
    // Standard error is the only place for the reasons; if it is gone, so
    // are they. A stop that cut them short makes the status 1 too.
    writeDiagnostics(program.diagnostics);
    if (status == exitComplete && cutShortByStop(program)) {
        status = exitEarly;
    }
    return status;
}
