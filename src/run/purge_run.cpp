#include "run/purge_run.h"

#include "run/command_line.h"
#include "run/diagnostics.h"
#include "run/run_receipt.h"
#include "screen/report.h"

namespace {

constexpr int dryRunNoteColour = 15; // white, as the day line

bool stopRequested(const Program& program) {
    return program.stop != nullptr && *program.stop != 0;
}

// What a failed step of a catalog's purge was doing, in words.
const char* stepText(PurgeStep step) {
    switch (step) {
    case PurgeStep::opening:
        return "cannot open";
    case PurgeStep::reading:
        return "cannot read";
    case PurgeStep::syncing:
        return "replaced, but the directory could not be synced";
    case PurgeStep::replacing:
    case PurgeStep::receipt:
    case PurgeStep::removingBackup:
    case PurgeStep::none:
        break;
    }
    return "cannot be replaced";
}

// Why a catalog's purge failed, from the step that failed: the file that
// failed when it was the catalog's own or its backup's, the catalog for
// whatever went wrong with its replacement. A previous backup still under a
// temporary name is named, so that it is not taken for a leftover that is
// safe to delete.
void diagnoseCatalogFailure(Diagnostics& diagnostics, const CatalogOutcome& outcome) {
    ReasonText reason;
    if (outcome.step == PurgeStep::removingBackup) {
        formatReason(reason, "holds the previous backup of %s, which could not be removed",
                     outcome.file);
        diagnose(diagnostics, outcome.leftover, reason, outcome.error);
        return;
    }
    if (outcome.step == PurgeStep::receipt) {
        formatReason(reason, "cannot be replaced, so %s was left as it was", outcome.file);
        diagnose(diagnostics, receiptFileName, reason, outcome.error);
        return;
    }
    bool ownFile = outcome.step == PurgeStep::opening || outcome.step == PurgeStep::reading;
    const char* name = ownFile && outcome.error.file[0] != '\0' ? outcome.error.file : outcome.file;
    diagnose(diagnostics, name, stepText(outcome.step), outcome.error);
    if (outcome.leftover[0] != '\0') {
        formatReason(reason, "holds the backup of %s, which could not be put back", outcome.file);
        diagnose(diagnostics, outcome.leftover, reason);
    }
}

// Says what became of a catalog: its report line, or the message of its
// failure and the reason. False when the run must end there.
bool reportCatalog(Program& program, const CatalogOutcome& outcome, const char* title) {
    switch (outcome.status) {
    case PurgeStatus::done:
        writeCatalogLine(program.console, title, outcome.kept, outcome.deleted);
        return true;
    case PurgeStatus::readFailed:
        standardPrint(program.console, "error opening %s\n", outcome.file);
        diagnoseCatalogFailure(program.diagnostics, outcome);
        return false;
    case PurgeStatus::writeFailed:
        standardPrint(program.console, "error writing %s\n", outcome.file);
        diagnoseCatalogFailure(program.diagnostics, outcome);
        return false;
    case PurgeStatus::interrupted:
        break;
    }
    return false;
}

// Writes the header back: the header as it is on disk by then, lowered by
// what the run removed. A failure is reported on standard output, and its
// reason on standard error.
bool saveHeader(Program& program) {
    CounterChange change;
    change.lowerBy = program.removed;
    StoreHeader written;
    FileError error = updateStoreHeader(program.header, change, program.output, written);
    if (!failed(error)) {
        return true;
    }
    standardPrint(program.console, "error writing %s\n", headerFileName);
    diagnose(program.diagnostics, headerFileName, "cannot be replaced", error);
    return false;
}

// Says how far an interrupted run came and what became of the header.
void diagnoseInterruption(Program& program, const PurgeEnd& end, const PurgeSettings& settings,
                          bool saved) {
    const char* header = "the header saved with their counters";
    if (settings.dryRun) {
        header = "nothing was written (a dry run)";
    } else if (!end.removedAny) {
        header = "the header left as it was, nothing was removed";
    } else if (!saved) {
        header = "the header could not be saved";
    }
    ReasonText reason;
    formatReason(reason, "interrupted by a signal: %d of %d catalogs done, %s", end.done,
                 static_cast<int>(program.catalogs.count), header);
    diagnose(program.diagnostics, nullptr, reason);
}

// The usage text, which a run without arguments shows below the title
// block.
void writeUsage(Console& console) {
    standardPrint(console, "usage: LOTAGER #\n");
    standardPrint(console, "# = deletes items older than this days old\n");
}

// Loads the catalog list, purges every catalog it names and writes the
// header back.
int loadListAndPurge(Program& program, const PurgeRequest& request, const PurgeSettings& settings) {
    ListStatus list = loadCatalogList(program.catalogs, program.input, program.listReport);
    diagnoseList(program.diagnostics, list, program.listReport);
    if (list != ListStatus::loaded) {
        return exitEarly;
    }

    PurgeEnd end = purgeCatalogs(program, request, settings);
    if (!end.complete) {
        // The counters of the catalogs rewritten before the early end are
        // saved, so that the header goes on matching them.
        bool saved = end.removedAny && saveHeader(program);
        if (end.interrupted) {
            diagnoseInterruption(program, end, settings, saved);
        }
        finishRunReceipt(program, false);
        return exitEarly;
    }
    if (settings.dryRun) {
        return exitComplete;
    }
    bool saved = saveHeader(program);
    bool receipt = finishRunReceipt(program, saved);
    return saved && receipt ? exitComplete : exitEarly;
}

// The last line of a dry run's screen, below whatever the run wrote.
void writeDryRunNote(Console& console) {
    consoleSetColour(console, dryRunNoteColour);
    consolePrint(console, "\r                Dry run: nothing was changed\n");
}

} // namespace

PurgeEnd purgeCatalogs(Program& program, const PurgeRequest& request,
                       const PurgeSettings& settings) {
    PurgeEnd end;
    // What this purge removed and the backups it made, from nothing.
    program.removed = RemovedItems{};
    program.backups = BackupsMade{};
    PurgeWork work{program.input,   program.output,        program.expiry,  program.stop,
                   settings.dryRun, &program.kernelCopies, &program.backups};
    if (program.receiptBegun && !settings.dryRun) {
        work.scratch = program.backupBuffer;
        work.scratchSize = sizeof program.backupBuffer;
        work.beforeBackup = receiptUnderWay;
        work.context = &program;
    }
    for (int slot = 1; slot <= program.catalogs.count; ++slot) {
        if (stopRequested(program)) {
            end.interrupted = true;
            return end;
        }
        CatalogOutcome outcome = purgeCatalog(request, program.catalogs, slot, work);
        if (outcome.replaced) {
            // The new version stands: the counters follow it.
            lowerCounters(program.header, outcome.removed);
            addRemoved(program.removed, outcome.removed);
            if (outcome.deleted > 0 && work.beforeBackup != nullptr) {
                noteReplaced(program.receipt, outcome.spelled, outcome.before, outcome.after);
            }
        }
        end.removedAny = end.removedAny || (outcome.replaced && outcome.deleted > 0);
        if (!reportCatalog(program, outcome, program.catalogs.title[slot])) {
            end.interrupted = outcome.status == PurgeStatus::interrupted;
            return end;
        }
        ++end.done;
    }
    end.complete = true;
    return end;
}

int runPurge(Program& program, const PurgeSettings& settings, int count,
             const char* const* arguments) {
    char version[versionTextSize];
    versionText(revisionKeyword, version);
    attachBuffer(program.input, program.inputBuffer, sizeof program.inputBuffer);
    attachBuffer(program.output, program.outputBuffer, sizeof program.outputBuffer);

    // The header comes first, before the command line is looked at and
    // before anything is drawn.
    FileError headerRead = readStoreHeader(program.header, program.input);
    if (failed(headerRead)) {
        diagnoseHeader(program.diagnostics, headerRead);
        writeHeaderMissing(program.console);
        return exitEarly;
    }

    PurgeRequest request = parseArguments(count, arguments);
    program.receiptBegun = false;
    if (!settings.dryRun) {
        beginRunReceipt(program, ReceiptRun::purge, count, arguments);
    }
    drawTitleBlock(program.console, request.days, version);
    int status = exitEarly;
    if (count == 0) {
        writeUsage(program.console);
    } else {
        status = loadListAndPurge(program, request, settings);
    }
    if (settings.dryRun) {
        writeDryRunNote(program.console);
    }
    return status;
}
