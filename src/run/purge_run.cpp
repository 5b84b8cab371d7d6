#include "run/purge_run.h"

#include "run/command_line.h"
#include "run/diagnostics.h"
#include "run/run_receipt.h"
#include "screen/report.h"

#include "stop_request.h"
#include "store/names.h"

namespace {

constexpr int dryRunNoteColour = 15; // white, as the day line

// What a failed step of a catalog's purge was doing, in words.
const char* stepText(PurgeStep step) {
    switch (step) {
    case PurgeStep::opening:
        return "cannot open";
    case PurgeStep::reading:
        return "cannot read";
    case PurgeStep::syncing:
        return "replaced, but the directory could not be synced";
    case PurgeStep::carrying:
        return "replaced, but records appended to it meanwhile could not be added";
    case PurgeStep::replacing:
    case PurgeStep::receipt:
    case PurgeStep::cleaningUp:
    case PurgeStep::none:
        break;
    }
    return "cannot be replaced";
}

// Why a catalog's purge failed, from the step that failed: the file that
// failed when it was the catalog's own or its backup's, the catalog for
// whatever went wrong with its replacement. Every file that its clean-up
// left is named with what it holds, so that none is taken for a leftover
// that is safe to delete.
void diagnoseCatalogFailure(Diagnostics& diagnostics, const CatalogOutcome& outcome) {
    if (outcome.step == PurgeStep::receipt) {
        ReasonText reason;
        formatReason(reason, "cannot be replaced, so %s was left as it was", outcome.file);
        diagnose(diagnostics, receiptFileName, reason, outcome.error);
    } else if (outcome.step != PurgeStep::cleaningUp) {
        bool ownFile = outcome.step == PurgeStep::opening || outcome.step == PurgeStep::reading;
        const char* name =
            ownFile && outcome.error.file[0] != '\0' ? outcome.error.file : outcome.file;
        diagnose(diagnostics, name, stepText(outcome.step), outcome.error);
    }
    diagnoseLeftFiles(diagnostics, outcome.left, outcome.file);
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

// Whether an earlier line of the list names the slot's catalog, in any
// case: the same file, whose fate that line has told.
bool namedEarlier(const CatalogTable& table, int slot) {
    for (int earlier = 1; earlier < slot; ++earlier) {
        if (equalIgnoringCase(table.name[earlier], table.name[slot])) {
            return true;
        }
    }
    return false;
}

// Names the catalogs that a run which ended early did not come to, which
// still hold whatever was to go: "not purged: cat05, cat06".
void diagnoseUnreached(Program& program, const PurgeEnd& end, bool dryRun) {
    char text[sizeof "not looked at:" + maxCatalogs * (catalogNameSize + 2)];
    std::size_t used = 0;
    auto put = [&text, &used](const char* piece) {
        for (const char* p = piece; *p != '\0' && used + 1 < sizeof text; ++p) {
            text[used++] = *p;
        }
    };
    put(dryRun ? "not looked at:" : "not purged:");
    bool any = false;
    for (int slot = end.unreached; slot >= 1 && slot <= program.catalogs.count; ++slot) {
        if (!namedEarlier(program.catalogs, slot)) {
            put(any ? ", " : " ");
            put(program.catalogs.name[slot]);
            any = true;
        }
    }
    text[used] = '\0';
    if (any) {
        diagnose(program.diagnostics, nullptr, text);
    }
}

// What a purge of the listed catalogs would remove, and the records they
// hold, each catalog file counted once however often the list names it.
struct RemovalCount {
    long long removed = 0;
    long long records = 0;
    bool interrupted = false; // a signal came first: nothing can be decided
};

// Decides about every record as a dry run does, writing and showing
// nothing, up to the catalog at which the purge would stop: the purge gets
// no further either.
RemovalCount countRemovals(Program& program, const PurgeRequest& request) {
    RemovalCount count;
    PurgeWork work{program.input, program.output,        program.expiry, program.stop,
                   true,          &program.kernelCopies, nullptr};
    for (int slot = 1; slot <= program.catalogs.count; ++slot) {
        if (stopRequested(program.stop)) {
            count.interrupted = true;
            return count;
        }
        if (namedEarlier(program.catalogs, slot)) {
            continue;
        }
        CatalogOutcome outcome = purgeCatalog(request, program.catalogs, slot, work);
        if (outcome.status != PurgeStatus::done) {
            count.interrupted = outcome.status == PurgeStatus::interrupted;
            return count;
        }
        count.removed += outcome.deleted;
        count.records += outcome.kept + outcome.deleted;
    }
    return count;
}

// Whether the count is more than the limit allows: N items, or N percent
// of the records, rounded down.
bool overLimit(const DeleteLimit& limit, const RemovalCount& count) {
    if (!limit.given || count.interrupted) {
        return false;
    }
    long long allowed = limit.share ? count.records * limit.value / 100 : limit.value;
    return count.removed > allowed;
}

void diagnoseOverLimit(Program& program, const DeleteLimit& limit, const RemovalCount& count) {
    ReasonText reason;
    formatReason(reason, "the run would remove %lld item%s, more than --max-delete=%s allows",
                 count.removed, count.removed == 1 ? "" : "s", limit.spelled);
    diagnose(program.diagnostics, nullptr, reason);
}

// The usage text, which a run without arguments shows below the title
// block.
void writeUsage(Console& console) {
    standardPrint(console, "usage: LOTAGER #\n");
    standardPrint(console, "# = deletes items older than this days old\n");
}

// Loads the catalog list, purges every catalog it names and writes the
// header back. A purge that would remove more than the limit allows is
// made as a dry run (refused is set), and the run says why.
int loadListAndPurge(Program& program, const PurgeRequest& request, const PurgeSettings& settings,
                     bool& refused) {
    ListStatus list = loadCatalogList(program.catalogs, program.input, program.listReport);
    diagnoseList(program.diagnostics, list, program.listReport);
    if (list != ListStatus::loaded) {
        return exitEarly;
    }

    RemovalCount count;
    if (settings.deleteLimit.given) {
        count = countRemovals(program, request);
    }
    bool over = overLimit(settings.deleteLimit, count);
    refused = over && !settings.dryRun;
    PurgeSettings made = settings;
    made.dryRun = settings.dryRun || over;
    PurgeEnd end = purgeCatalogs(program, request, made);
    int status = exitComplete;
    if (!end.complete) {
        // The counters of the catalogs rewritten before the early end are
        // saved, so that the header goes on matching them.
        bool saved = end.removedAny && saveHeader(program);
        if (end.interrupted) {
            diagnoseInterruption(program, end, made, saved);
        }
        diagnoseUnreached(program, end, made.dryRun);
        status = exitEarly;
    } else if (!made.dryRun && !saveHeader(program)) {
        status = exitEarly;
    }
    // The receipt of what the run replaced (a dry run replaced nothing).
    if (!finishRunReceipt(program, end.complete && status == exitComplete)) {
        status = exitEarly;
    }
    if (over) {
        diagnoseOverLimit(program, settings.deleteLimit, count);
        status = exitEarly;
    }
    return status;
}

// The last line of a dry run's screen, below whatever the run wrote.
void writeDryRunNote(Console& console) {
    consoleSetColour(console, dryRunNoteColour);
    consolePrint(console, "\r                Dry run: nothing was changed\n");
}

// The same line for a purge that was not made: it would have removed more
// than --max-delete allows.
void writeRefusedNote(Console& console) {
    consoleSetColour(console, dryRunNoteColour);
    consolePrint(console, "\r                Over --max-delete: nothing was changed\n");
}

} // namespace

// A header that another program kept changing was not written at all:
// after a purge, the line after says what its counters lack, as the
// catalogs no longer hold the items removed, so a later run finds nothing
// to lower them by, and only a new count sets them.
bool saveHeader(Program& program) {
    CounterChange change;
    change.lowerBy = program.removed;
    StoreHeader written;
    LeftFiles left;
    FileError error = updateStoreHeader(program.header, change, program.output, written, left);
    if (!failed(error) && left.count == 0) {
        return true;
    }
    standardPrint(program.console, "error writing %s\n", headerFileName);
    if (failed(error)) {
        diagnose(program.diagnostics, headerFileName, "cannot be replaced", error);
    }
    diagnoseLeftFiles(program.diagnostics, left, headerFileName);
    const RemovedItems& removed = program.removed;
    if (error.failure == FileFailure::keptChangingHeader && removed.items > 0) {
        ReasonText reason;
        formatReason(reason,
                     "counters left too high: items by %ld, sold by %ld, pack by %ld; "
                     "lotager --fix-counters sets them to what the catalogs hold",
                     static_cast<long>(removed.items), static_cast<long>(removed.sold),
                     static_cast<long>(removed.packed));
        diagnose(program.diagnostics, headerFileName, reason);
    }
    return false;
}

PurgeEnd purgeCatalogs(Program& program, const PurgeRequest& request,
                       const PurgeSettings& settings) {
    PurgeEnd end;
    // What this purge removed and the backups it made, from nothing.
    program.removed = RemovedItems{};
    program.backups = BackupsMade{};
    PurgeWork work{program.input,   program.output,        program.expiry,  program.stop,
                   settings.dryRun, &program.kernelCopies, &program.backups};
    if (program.receiptBegun && !settings.dryRun) {
        work.beforeBackup = receiptUnderWay;
        work.context = &program;
    }
    for (int slot = 1; slot <= program.catalogs.count; ++slot) {
        if (stopRequested(program.stop)) {
            end.interrupted = true;
            end.unreached = slot;
            return end;
        }
        CatalogOutcome outcome = purgeCatalog(request, program.catalogs, slot, work);
        if (outcome.replaced) {
            // The new version stands: the counters follow it.
            lowerCounters(program.header, outcome.removed);
            addRemoved(program.removed, outcome.removed);
            if (outcome.deleted > 0 && work.beforeBackup != nullptr) {
                noteReplaced(program.receipt, outcome.spelled, outcome.change);
            }
        }
        end.removedAny = end.removedAny || (outcome.replaced && outcome.deleted > 0);
        if (!reportCatalog(program, outcome, program.catalogs.title[slot])) {
            end.interrupted = outcome.status == PurgeStatus::interrupted;
            // A catalog that a signal stopped is as it was.
            end.unreached = end.interrupted ? slot : slot + 1;
            if (end.unreached > program.catalogs.count) {
                end.unreached = 0;
            }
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
        bool refused = false;
        status = loadListAndPurge(program, request, settings, refused);
        if (refused) {
            writeRefusedNote(program.console);
            return status;
        }
    }
    if (settings.dryRun) {
        writeDryRunNote(program.console);
    }
    return status;
}
