#include "run/undo_run.h"

#include "ageing/undo.h"
#include "run/diagnostics.h"
#include "run/purge_run.h"
#include "run/run_receipt.h"
#include "screen/report.h"

namespace {

bool stopRequested(const Program& program) {
    return program.stop != nullptr && *program.stop != 0;
}

UndoWork undoWork(Program& program, bool dryRun) {
    attachBuffer(program.input, program.inputBuffer, sizeof program.inputBuffer);
    attachBuffer(program.output, program.outputBuffer, sizeof program.outputBuffer);
    attachBuffer(program.backup, program.backupBuffer, sizeof program.backupBuffer);
    attachBuffer(program.receiptStream, program.receiptBuffer, sizeof program.receiptBuffer);
    return UndoWork{program.input, program.backup, program.output, program.stop, dryRun};
}

// Why a catalog is left as it is, as "lotager: NAME: reason".
void diagnoseRefusal(Diagnostics& diagnostics, const UndoOutcome& outcome, const char* run) {
    ReasonText reason;
    switch (outcome.verdict) {
    case UndoVerdict::noBackup:
        formatReason(reason, "not there: --undo has nothing to put back for %s", outcome.file);
        diagnose(diagnostics, outcome.backup, reason);
        return;
    case UndoVerdict::backupReplaced:
        formatReason(reason,
                     "replaced since %s, which it is not the version of: --undo leaves %s and %s "
                     "as they are",
                     run, outcome.file, outcome.backup);
        diagnose(diagnostics, outcome.backup, reason);
        return;
    case UndoVerdict::catalogChanged:
        formatReason(reason, "changed since %s in ways that --undo cannot merge", run);
        diagnose(diagnostics, outcome.file, reason);
        return;
    case UndoVerdict::twicePurged:
        formatReason(reason,
                     "purged twice by %s (the list names it twice), whose two changes --undo "
                     "cannot tell apart: it leaves %s and %s as they are",
                     run, outcome.file, outcome.backup);
        diagnose(diagnostics, outcome.file, reason);
        return;
    case UndoVerdict::trailingPiece:
        formatReason(reason,
                     "ends in a piece shorter than a record, and records were added to %s since "
                     "%s: --undo cannot merge them",
                     outcome.file, run);
        diagnose(diagnostics, outcome.backup, reason);
        return;
    case UndoVerdict::undone:
    case UndoVerdict::failed:
    case UndoVerdict::interrupted:
        break;
    }
}

bool refused(const UndoOutcome& outcome) {
    return outcome.verdict != UndoVerdict::undone && outcome.verdict != UndoVerdict::failed &&
           outcome.verdict != UndoVerdict::interrupted;
}

// A failure that ends the run, as a purge's would.
void reportFailure(Program& program, const UndoOutcome& outcome) {
    bool reading = outcome.step == PurgeStep::opening || outcome.step == PurgeStep::reading;
    standardPrint(program.console, reading ? "error opening %s\n" : "error writing %s\n",
                  outcome.file);
    if (outcome.step == PurgeStep::receipt) {
        ReasonText reason;
        formatReason(reason, "cannot be replaced, so %s was left as it was", outcome.file);
        diagnose(program.diagnostics, receiptFileName, reason, outcome.error);
        return;
    }
    if (outcome.step == PurgeStep::cleaningUp) {
        diagnoseLeftFiles(program.diagnostics, outcome.left, outcome.file);
        return;
    }
    if (outcome.step == PurgeStep::carrying && !failed(outcome.error)) {
        ReasonText reason;
        formatReason(reason,
                     "undone, but what was written to it in the instant of the undo is in %s "
                     "alone: the version put back ends in a piece shorter than a record",
                     outcome.backup);
        diagnose(program.diagnostics, outcome.file, reason);
        return;
    }
    const char* what = reading ? "cannot be read"
                       : outcome.step == PurgeStep::syncing
                           ? "undone, but the directory could not be synced"
                           : "cannot be replaced";
    const char* name = reading && outcome.error.file[0] != '\0' ? outcome.error.file : outcome.file;
    diagnose(program.diagnostics, name, what, outcome.error);
    diagnoseLeftFiles(program.diagnostics, outcome.left, outcome.file);
}

void printLine(PlainOutput& printer, const UndoOutcome& outcome) {
    if (outcome.verdict == UndoVerdict::undone) {
        plainPrint(printer, "%-12s %8d %8d %8d\n", outcome.file, outcome.back, outcome.added,
                   outcome.kept);
    } else if (refused(outcome)) {
        plainPrint(printer, "%-12s %s\n", outcome.file, "not undone");
    }
}

// Reads the receipt; false, with the reason, when there is none to undo.
bool receiptToUndo(Program& program, Receipt& receipt, char (&run)[runNameSize]) {
    ReceiptDecoding decoding = ReceiptDecoding::notAReceipt;
    FileError error = readReceipt(program.receiptStream, receipt, decoding);
    if (error.failure == FileFailure::missing) {
        diagnose(program.diagnostics, receiptFileName,
                 "not there: no purge left a receipt in this store, so --undo has nothing to "
                 "undo");
        return false;
    }
    if (failed(error)) {
        diagnose(program.diagnostics, receiptFileName, "cannot be read", error);
        return false;
    }
    if (decoding != ReceiptDecoding::ok) {
        diagnose(program.diagnostics, receiptFileName, receiptDecodingText(decoding));
        return false;
    }
    receiptRunName(receipt, false, run);
    ReasonText reason;
    if (receipt.state == ReceiptState::inProgress) {
        formatReason(reason,
                     "%s did not finish (it was killed, or its receipt could not be written): "
                     "--undo cannot tell what it changed, and changes nothing",
                     run);
        diagnose(program.diagnostics, receiptFileName, reason);
        return false;
    }
    if (receipt.count == 0) {
        formatReason(reason, "%s replaced no catalog: --undo has nothing to undo", run);
        diagnose(program.diagnostics, receiptFileName, reason);
        return false;
    }
    return true;
}

// A receipt of which no catalog holds either version it names: another
// store's files, or a store that has moved on from it altogether.
bool namesThisStore(const UndoOutcome* looks, int count) {
    for (int i = 0; i < count; ++i) {
        if (looks[i].backupAsNamed || looks[i].catalogAsNamed ||
            looks[i].verdict == UndoVerdict::failed) {
            return true;
        }
    }
    return false;
}

} // namespace

int runUndo(Program& program, bool dryRun) {
    UndoWork work = undoWork(program, dryRun);
    FileError headerRead = readStoreHeader(program.header, program.input);
    if (failed(headerRead)) {
        diagnoseHeader(program.diagnostics, headerRead);
        return exitEarly;
    }
    Receipt receipt;
    char run[runNameSize];
    if (!receiptToUndo(program, receipt, run)) {
        return exitEarly;
    }
    // A look at every catalog first, writing nothing.
    UndoOutcome* looks = program.undoLooks;
    UndoWork look = work;
    look.dryRun = true;
    for (int i = 0; i < receipt.count; ++i) {
        looks[i] = undoCatalog(receipt.entries[i], look);
        if (looks[i].verdict == UndoVerdict::interrupted) {
            diagnose(program.diagnostics, nullptr, "interrupted by a signal: nothing was undone");
            return exitEarly;
        }
    }
    if (!namesThisStore(looks, receipt.count)) {
        ReasonText reason;
        formatReason(reason,
                     "no catalog it names holds a version it names: the receipt of another "
                     "store's files, or of %s, which everything since has changed; nothing was "
                     "changed",
                     run);
        diagnose(program.diagnostics, receiptFileName, reason);
        return exitEarly;
    }

    PlainOutput printer{&program.console};
    char named[runNameSize];
    receiptRunName(receipt, true, named);
    plainPrint(printer, "undoing %s\n", named);
    plainPrint(printer, "%-12s %8s %8s %8s\n", "catalog", "back", "added", "kept");
    int status = exitComplete;
    if (dryRun) {
        for (int i = 0; i < receipt.count; ++i) {
            printLine(printer, looks[i]);
            if (refused(looks[i])) {
                diagnoseRefusal(program.diagnostics, looks[i], run);
                status = exitEarly;
            } else if (looks[i].verdict == UndoVerdict::failed) {
                reportFailure(program, looks[i]);
                status = exitEarly;
            }
        }
        plainPrint(printer, "a dry run: nothing was changed\n");
        return finishPrinting(program, printer) ? status : exitEarly;
    }

    static const char* const undoArgument[] = {"--undo"};
    beginRunReceipt(program, ReceiptRun::undo, 1, undoArgument);
    work.beforeBackup = receiptUnderWay;
    work.context = &program;
    program.removed = RemovedItems{};
    bool complete = true;
    int undone = 0;
    for (int i = 0; i < receipt.count; ++i) {
        if (stopRequested(program)) {
            complete = false;
            diagnose(program.diagnostics, nullptr, "interrupted by a signal");
            break;
        }
        UndoOutcome outcome = undoCatalog(receipt.entries[i], work);
        if (outcome.replaced) {
            addRemoved(program.removed, outcome.lowerBy);
            noteReplaced(program.receipt, outcome.spelled, outcome.change);
            ++undone;
        }
        printLine(printer, outcome);
        if (refused(outcome)) {
            diagnoseRefusal(program.diagnostics, outcome, run);
            status = exitEarly;
            continue;
        }
        if (outcome.verdict == UndoVerdict::interrupted) {
            complete = false;
            diagnose(program.diagnostics, nullptr, "interrupted by a signal");
            break;
        }
        if (outcome.verdict == UndoVerdict::failed) {
            reportFailure(program, outcome);
            complete = false;
            break;
        }
    }
    bool saved = true;
    if (undone > 0) {
        saved = saveHeader(program);
    }
    bool receiptWritten = finishRunReceipt(program, complete && saved);
    plainPrint(printer, "%d of %d catalogs undone\n", undone, receipt.count);
    if (!complete || !saved || !receiptWritten) {
        status = exitEarly;
    }
    return finishPrinting(program, printer) ? status : exitEarly;
}

void printReceiptCheck(Program& program, PlainOutput& printer) {
    UndoWork work = undoWork(program, true);
    Receipt receipt;
    ReceiptDecoding decoding = ReceiptDecoding::notAReceipt;
    FileError error = readReceipt(program.receiptStream, receipt, decoding);
    if (error.failure == FileFailure::missing) {
        return;
    }
    if (failed(error)) {
        plainPrint(printer, "%s %s: %s\n", receiptFileName,
                   isStoreReason(error) ? "refused" : "cannot be read", fileErrorText(error));
        return;
    }
    if (decoding != ReceiptDecoding::ok) {
        plainPrint(printer, "%s %s\n", receiptFileName, receiptDecodingText(decoding));
        return;
    }
    char named[runNameSize];
    receiptRunName(receipt, true, named);
    const char* state = receipt.state == ReceiptState::complete     ? "complete"
                        : receipt.state == ReceiptState::endedEarly ? "ended early"
                                                                    : "did not finish";
    plainPrint(printer, "receipt: %s: %s, catalogs replaced: %d\n", named, state, receipt.count);
    if (receipt.state == ReceiptState::inProgress) {
        plainPrint(printer, "the receipt does not tell what that run changed: --undo refuses it\n");
        return;
    }
    bool matches = true;
    for (int i = 0; i < receipt.count; ++i) {
        UndoOutcome look = undoCatalog(receipt.entries[i], work);
        const char* file = look.file;
        switch (look.verdict) {
        case UndoVerdict::undone:
            if (look.back >= 0) {
                plainPrint(
                    printer,
                    "%-12s its backup is the version before that run: an undo brings back %d "
                    "records (%d added since, %d kept)\n",
                    file, look.back, look.added, look.kept);
            } else {
                plainPrint(
                    printer,
                    "%-12s its backup is the version before that run: an undo takes %d records "
                    "out again (%d added since, %d kept)\n",
                    file, -look.back, look.added, look.kept);
            }
            continue;
        case UndoVerdict::noBackup:
            plainPrint(printer, "%-12s has no backup\n", file);
            break;
        case UndoVerdict::backupReplaced:
            plainPrint(printer, "%-12s its backup is not the version before that run\n", file);
            break;
        case UndoVerdict::twicePurged:
            plainPrint(printer, "%-12s was purged twice by that run: --undo leaves it\n", file);
            break;
        case UndoVerdict::catalogChanged:
            plainPrint(printer, "%-12s changed since that run in ways that --undo cannot merge\n",
                       file);
            break;
        case UndoVerdict::trailingPiece:
            plainPrint(printer,
                       "%-12s its backup ends in a piece shorter than a record, and records "
                       "were added since\n",
                       file);
            break;
        case UndoVerdict::failed:
        case UndoVerdict::interrupted:
            plainPrint(printer, "%-12s cannot be read: %s: %s\n", file, look.error.file,
                       fileErrorText(look.error));
            break;
        }
        matches = false;
    }
    plainPrint(printer, matches ? "the receipt matches the store\n"
                                : "the receipt does not match the store in every catalog\n");
}
