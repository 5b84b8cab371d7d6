#include "ageing/purge.h"

#include "store/item_record.h"
#include "store/names.h"
#include "store/replacement.h"

#include "stop_request.h"

#include <cstdint>

namespace {

CatalogOutcome& ended(CatalogOutcome& outcome, PurgeStatus status, PurgeStep step,
                      const FileError& error) {
    outcome.status = status;
    outcome.step = step;
    outcome.error = error;
    return outcome;
}

// Whether this run has made the catalog's backup already.
bool backupMade(const PurgeWork& work, const char* file) {
    if (work.backups == nullptr) {
        return false;
    }
    for (int i = 0; i < work.backups->count; ++i) {
        if (equalIgnoringCase(work.backups->files[i], file)) {
            return true;
        }
    }
    return false;
}

void noteBackupMade(PurgeWork& work, const char* file) {
    if (work.backups != nullptr && work.backups->count < catalogSlots) {
        makeFileName(work.backups->files[work.backups->count++], file, "");
    }
}

// Looks up the backup's name before anything is written: several files of
// that name would leave it open which one holds the old version.
FileError checkBackupName(const char* backup) {
    FileName found{};
    FileError error = findFile(backup, found);
    return error.failure == FileFailure::missing ? FileError{} : error;
}

PurgeStatus statusOf(CopyResult result) {
    switch (result) {
    case CopyResult::done:
        return PurgeStatus::done;
    case CopyResult::readFailed:
        return PurgeStatus::readFailed;
    case CopyResult::writeFailed:
        break;
    }
    return PurgeStatus::writeFailed;
}

// The kept records in a row go to the copy together; a dry run counts them.
PurgeStatus keepRow(PurgeWork& work, KeptCopy& copy, const unsigned char* row,
                    const unsigned char* end, std::uint64_t& keptBytes) {
    auto size = static_cast<std::uint64_t>(end - row);
    keptBytes += size;
    return work.dryRun ? PurgeStatus::done : statusOf(keepBytes(copy, row, size));
}

// Copies the catalog, leaving out the removed items: the records are
// decided one at a time where they lie in the catalog's buffer, and each
// row of kept records between two removed ones goes to the copy at once.
PurgeStatus copyCatalog(const PurgeRequest& request, PurgeWork& work, CatalogOutcome& outcome) {
    KeptCopy copy;
    if (!work.dryRun) {
        startKeptCopy(copy, work.catalog, work.copy, work.kernelCopies);
    }
    std::uint64_t keptBytes = 0;
    RecordBatch batch;
    for (;;) {
        ReadStatus status = viewItemRecords(work.catalog, batch);
        if (status == ReadStatus::end) {
            outcome.kept = static_cast<std::int32_t>(keptBytes / itemRecordSize);
            return work.dryRun ? PurgeStatus::done : statusOf(finishKeptCopy(copy));
        }
        if (status == ReadStatus::failed) {
            return PurgeStatus::readFailed;
        }
        const unsigned char* end = batch.first + batch.count * itemRecordSize;
        const unsigned char* row = batch.first; // the kept records in a row so far
        for (const unsigned char* record = batch.first; record < end; record += itemRecordSize) {
            if (stopRequested(work.stop)) {
                return PurgeStatus::interrupted;
            }
            if (!isRemoved(request, record, work.expiry)) {
                continue;
            }
            PurgeStatus kept = keepRow(work, copy, row, record, keptBytes);
            if (kept == PurgeStatus::done && !work.dryRun) {
                kept = statusOf(leaveOut(copy, itemRecordSize));
            }
            if (kept != PurgeStatus::done) {
                return kept;
            }
            ++outcome.removed.items;
            outcome.removed.packed += hasPackMark(record) ? 1 : 0;
            outcome.removed.sold += hasSoldMark(record) ? 1 : 0;
            row = record + itemRecordSize;
        }
        PurgeStatus kept = keepRow(work, copy, row, end, keptBytes);
        if (kept != PurgeStatus::done) {
            return kept;
        }
    }
}

// One pass over the catalog: its copy without the removed items, put in
// place unless the catalog changed meanwhile (changed).
CatalogOutcome purgePass(const PurgeRequest& request, const CatalogTable& table, int slot,
                         PurgeWork& work, bool& changed) {
    changed = false;
    CatalogOutcome outcome;
    // A listed name has at most 8 characters, so both names fit.
    FileName backup{};
    makeFileName(outcome.file, table.name[slot], ".cat");
    makeFileName(backup, table.name[slot], ".bak");

    FileName actual{};
    FileError error = openExisting(work.catalog, outcome.file, actual);
    if (failed(error)) {
        return ended(outcome, PurgeStatus::readFailed, PurgeStep::opening, error);
    }
    FileTraits traits;
    FileVersion version = openedVersion(work.catalog);
    error = readTraits(work.catalog, traits);
    if (failed(error)) {
        closeAfterReading(work.catalog);
        return ended(outcome, PurgeStatus::writeFailed, PurgeStep::replacing, error);
    }
    error = checkBackupName(backup);
    if (failed(error)) {
        closeAfterReading(work.catalog);
        // Several backups are the store's own refusal, as several catalogs
        // would be; a directory that cannot be read is a failure to replace.
        bool refused = error.failure == FileFailure::severalFiles;
        return ended(outcome, refused ? PurgeStatus::readFailed : PurgeStatus::writeFailed,
                     refused ? PurgeStep::opening : PurgeStep::replacing, error);
    }
    Replacement replacement;
    replacement.base = &version;
    if (!work.dryRun && !beginReplacement(replacement, actual, traits, work.copy)) {
        closeAfterReading(work.catalog);
        return ended(outcome, PurgeStatus::writeFailed, PurgeStep::replacing, replacement.error);
    }

    PurgeStatus copied = copyCatalog(request, work, outcome);
    closeAfterReading(work.catalog);
    outcome.deleted = outcome.removed.items;
    if (copied != PurgeStatus::done) {
        if (!work.dryRun) {
            abandonReplacement(replacement);
        }
        if (copied == PurgeStatus::readFailed) {
            return ended(outcome, copied, PurgeStep::reading, work.catalog.error);
        }
        if (copied == PurgeStatus::writeFailed) {
            return ended(outcome, copied, PurgeStep::replacing, work.copy.error);
        }
        return ended(outcome, copied, PurgeStep::none, FileError{});
    }
    if (work.dryRun) {
        return outcome; // what the purge would do, and nothing done
    }

    // With items removed the old version stays as the backup, unless an
    // earlier pass of this run made it: that one holds the version the run
    // began with.
    bool keepOld = outcome.removed.items > 0 && !backupMade(work, outcome.file);
    Commit commit =
        keepOld ? commitKeepingOld(replacement, backup) : commitReplacement(replacement);
    makeFileName(outcome.leftover, replacement.leftover, "");
    switch (commit) {
    case Commit::replaced:
    case Commit::unsynced:
        break;
    case Commit::changed:
        changed = true;
        [[fallthrough]];
    case Commit::failed:
        return ended(outcome, PurgeStatus::writeFailed, PurgeStep::replacing, replacement.error);
    }
    outcome.replaced = true;
    if (keepOld) {
        noteBackupMade(work, outcome.file);
    }
    // Replaced, but the directory could not be synced or the previous
    // backup could not be removed: the run ends here all the same.
    if (commit == Commit::unsynced) {
        return ended(outcome, PurgeStatus::writeFailed, PurgeStep::syncing, replacement.error);
    }
    if (outcome.leftover[0] != '\0') {
        return ended(outcome, PurgeStatus::writeFailed, PurgeStep::removingBackup,
                     replacement.error);
    }
    return outcome;
}

} // namespace

CatalogOutcome purgeCatalog(const PurgeRequest& request, const CatalogTable& table, int slot,
                            PurgeWork& work) {
    for (int pass = 1;; ++pass) {
        bool changed = false;
        CatalogOutcome outcome = purgePass(request, table, slot, work, changed);
        if (!changed || pass == purgePasses) {
            return outcome;
        }
    }
}
