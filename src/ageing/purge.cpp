#include "ageing/purge.h"

#include "store/item_record.h"
#include "store/names.h"
#include "store/replacement.h"

#include <cerrno>

namespace {

bool stopRequested(const PurgeWork& work) {
    return work.stop != nullptr && *work.stop != 0;
}

CatalogOutcome& ended(CatalogOutcome& outcome, PurgeStatus status, int error) {
    outcome.status = status;
    outcome.error = error;
    return outcome;
}

// Whether an earlier slot names the same catalog (in another case).
bool namedBefore(const CatalogTable& table, int slot) {
    for (int earlier = 1; earlier < slot; ++earlier) {
        if (equalIgnoringCase(table.name[earlier], table.name[slot])) {
            return true;
        }
    }
    return false;
}

// Looks up the backup's name before anything is written: several files of
// that name would leave it open which one holds the old version.
PurgeStatus checkBackupName(const char* backup) {
    FileName found{};
    switch (findFile(backup, found)) {
    case Lookup::found:
    case Lookup::missing:
        return PurgeStatus::done;
    case Lookup::ambiguous:
        return PurgeStatus::readFailed;
    case Lookup::failed:
        break;
    }
    return PurgeStatus::writeFailed;
}

// Copies the catalog record by record, leaving out the removed items.
PurgeStatus copyCatalog(const PurgeRequest& request, PurgeWork& work, CatalogOutcome& outcome,
                        RemovedItems& removed) {
    ItemRecord record;
    for (;;) {
        ReadStatus status = readItemRecord(work.catalog, record);
        if (status == ReadStatus::end) {
            return PurgeStatus::done;
        }
        if (status == ReadStatus::failed) {
            return PurgeStatus::readFailed;
        }
        if (stopRequested(work)) {
            return PurgeStatus::interrupted;
        }
        if (isRemoved(request, record, work.expiry)) {
            ++removed.items;
            removed.packed += hasPackMark(record) ? 1 : 0;
            removed.sold += hasSoldMark(record) ? 1 : 0;
            continue;
        }
        if (!work.dryRun && !writeItemRecord(work.copy, record)) {
            return PurgeStatus::writeFailed;
        }
        ++outcome.kept;
    }
}

} // namespace

CatalogOutcome purgeCatalog(const PurgeRequest& request, const CatalogTable& table, int slot,
                            StoreHeader& header, PurgeWork& work) {
    CatalogOutcome outcome;
    // A listed name has at most 8 characters, so both names fit.
    FileName backup{};
    makeFileName(outcome.file, table.name[slot], ".cat");
    makeFileName(backup, table.name[slot], ".bak");
    makeFileName(outcome.about, outcome.file, "");

    if (namedBefore(table, slot)) {
        return ended(outcome, PurgeStatus::readFailed, errorSameCatalog);
    }
    FileName actual{};
    if (openExisting(work.catalog, outcome.file, actual) != OpenStatus::opened) {
        return ended(outcome, PurgeStatus::readFailed, errno);
    }
    outcome.opened = true;
    FileStatus status;
    if (!openFileStatus(work.catalog, status)) {
        int error = errno;
        closeStream(work.catalog);
        return ended(outcome, PurgeStatus::writeFailed, error);
    }
    PurgeStatus backupName = checkBackupName(backup);
    if (backupName != PurgeStatus::done) {
        int error = errno;
        closeStream(work.catalog);
        makeFileName(outcome.about, backup, "");
        return ended(outcome, backupName, error);
    }
    Replacement replacement;
    if (!work.dryRun && !beginReplacement(replacement, actual, status, work.copy)) {
        int error = errno;
        closeStream(work.catalog);
        return ended(outcome, PurgeStatus::writeFailed, error);
    }

    RemovedItems removed;
    PurgeStatus copied = copyCatalog(request, work, outcome, removed);
    int error = errno;
    // The catalog was only read; its close cannot cost a record.
    closeStream(work.catalog);
    outcome.deleted = removed.items;
    if (copied != PurgeStatus::done) {
        if (!work.dryRun) {
            abandonReplacement(replacement);
        }
        return ended(outcome, copied, copied == PurgeStatus::interrupted ? 0 : error);
    }
    if (work.dryRun) {
        return outcome; // what the purge would do, and nothing done
    }

    // With items removed the old version stays as the backup.
    Commit commit =
        removed.items > 0 ? commitKeepingOld(replacement, backup) : commitReplacement(replacement);
    if (commit == Commit::failed) {
        return ended(outcome, PurgeStatus::writeFailed, errno);
    }
    // The new version stands: the counters follow it.
    lowerCounters(header, removed);
    outcome.replaced = true;
    if (commit == Commit::unsynced) {
        return ended(outcome, PurgeStatus::writeFailed, errno);
    }
    return outcome;
}
