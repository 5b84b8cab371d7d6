#include "run/locked_run.h"

#include "run/check.h"
#include "run/diagnostics.h"
#include "run/purge_run.h"
#include "run/undo_run.h"

namespace {

// The store lock a mode needs: exclusive for the modes that write, shared
// for those that only read. A purge without arguments reads the header and
// shows the usage text: it writes nothing, so it shares the store with the
// other readers.
LockMode lockModeFor(const Options& options) {
    switch (options.mode) {
    case RunMode::purge:
        return options.argumentCount > 0 ? LockMode::exclusive : LockMode::shared;
    case RunMode::fixCounters:
    case RunMode::undo:
        return LockMode::exclusive;
    case RunMode::dryRun:
    case RunMode::check:
    case RunMode::undoDryRun:
        return LockMode::shared;
    }
    return LockMode::exclusive; // no mode: the lock that keeps every other run out
}

// What the options ask of a purge run.
PurgeSettings purgeSettingsFor(const Options& options) {
    PurgeSettings settings;
    settings.dryRun = options.mode == RunMode::dryRun;
    // A purge's limit, and a dry run's that tells of one: the options of
    // other modes carry none.
    settings.deleteLimit = options.deleteLimit;
    return settings;
}

// Runs the mode the options chose.
int runMode(Program& program, const Options& options) {
    switch (options.mode) {
    case RunMode::purge:
    case RunMode::dryRun:
        return runPurge(program, purgeSettingsFor(options), options.argumentCount,
                        options.arguments);
    case RunMode::check:
        return checkStore(program);
    case RunMode::fixCounters:
        return fixCounters(program);
    case RunMode::undo:
        return runUndo(program, false);
    case RunMode::undoDryRun:
        return runUndo(program, true);
    }
    return exitEarly;
}

// Takes the store lock, waiting for it as long as --wait says. A run that
// shows its screen on a terminal shows nothing until it has the store, so
// before it waits it says so, once, on standard error.
FileError takeLock(Program& program, const Options& options) {
    LockMode mode = lockModeFor(options);
    if (options.waitSeconds == 0 || !terminalPresent(program.console.terminal)) {
        return lockStore(program.lock, mode, options.waitSeconds, program.stop);
    }
    FileError locked = lockStore(program.lock, mode, 0, program.stop);
    if (locked.failure != FileFailure::storeBusy) {
        return locked;
    }
    ReasonText reason;
    formatReason(reason, "waiting up to %d second%s for another run to give the store up",
                 options.waitSeconds, options.waitSeconds == 1 ? "" : "s");
    diagnoseAtOnce(program.diagnostics, nullptr, reason);
    return lockStore(program.lock, mode, options.waitSeconds, program.stop);
}

} // namespace

int runLocked(Program& program, const Options& options) {
    program.diagnostics.directory = options.directory;
    program.diagnostics.entered = false;
    if (options.directory != nullptr) {
        FileError error = enterDirectory(options.directory);
        if (failed(error)) {
            diagnoseDirectory(program.diagnostics, "cannot enter the directory", error);
            return exitEarly;
        }
        program.diagnostics.entered = true;
    }
    FileError locked = takeLock(program, options);
    switch (locked.failure) {
    case FileFailure::none:
        break;
    case FileFailure::storeBusy:
        // Nothing is read or drawn: the other run's screen, if it is on
        // this terminal, stays as it is.
        diagnose(program.diagnostics, nullptr, "store is in use by another run");
        return exitEarly;
    case FileFailure::noLocks:
        diagnose(program.diagnostics, nullptr,
                 "the store is not locked, its file system has no locks", locked);
        break;
    case FileFailure::stopped:
        diagnose(program.diagnostics, nullptr,
                 "interrupted by a signal while waiting for the store lock");
        return exitEarly;
    default:
        diagnose(program.diagnostics, nullptr, "the store cannot be locked", locked);
        return exitEarly;
    }
    int status = runMode(program, options);
    releaseStoreLock(program.lock);
    return status;
}
