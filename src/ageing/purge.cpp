#include "ageing/purge.h"

#include "store/digest.h"
#include "store/item_record.h"
#include "store/names.h"

#include "stop_request.h"

#include <cstdint>
#include <cstring>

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

// What the receipt says of a catalog that loses items: the size of the
// version read, and its removed records, each with its number in it, in a
// digest (see store/receipt.h). The records kept are not hashed: --undo
// checks them against the catalog's new version itself.
struct ChangeDigest {
    bool wanted = false; // a copy is made, and the run keeps a receipt
    Digest removed;
    std::uint64_t readSize = 0; // bytes of the catalog read, a trailing piece included
    // The piece shorter than a record at the catalog's end, if any: part of
    // the change, unless the commit carried the record it begins.
    unsigned char piece[itemRecordSize] = {};
    std::size_t pieceSize = 0;
};

// The kept records in a row go to the copy together; without a copy (a dry
// run) they are only counted.
PurgeStatus keepRow(KeptCopy* copy, const unsigned char* row, const unsigned char* end,
                    std::uint64_t& keptBytes) {
    auto size = static_cast<std::uint64_t>(end - row);
    keptBytes += size;
    return copy == nullptr ? PurgeStatus::done : statusOf(keepBytes(*copy, row, size));
}

// A removed record, the catalog's number-th: left out of the copy, counted
// with its marks, and in the receipt's digest with its number.
PurgeStatus leaveOutRecord(KeptCopy* copy, const unsigned char* record, std::uint64_t number,
                           CatalogOutcome& outcome, ChangeDigest& change) {
    if (copy != nullptr) {
        PurgeStatus left = statusOf(leaveOut(*copy, itemRecordSize));
        if (left != PurgeStatus::done) {
            return left;
        }
    }
    if (change.wanted) {
        addChangedRecord(change.removed, number, record, itemRecordSize);
    }
    countItem(outcome.removed, record);
    return PurgeStatus::done;
}

// Decides about every record of the catalog, and with a copy writes it
// without the removed items: the records are decided one at a time where
// they lie in the catalog's buffer, and each row of kept records between two
// removed ones goes to the copy at once.
PurgeStatus decideRecords(const PurgeRequest& request, PurgeWork& work, KeptCopy* copy,
                          CatalogOutcome& outcome, ChangeDigest& change) {
    std::uint64_t keptBytes = 0;
    RecordBatch batch;
    for (;;) {
        ReadStatus status = viewItemRecords(work.catalog, batch);
        if (status == ReadStatus::end) {
            outcome.kept = static_cast<std::int32_t>(keptBytes / itemRecordSize);
            // A trailing piece shorter than a record is no record and is not
            // copied, but it is part of the version read, after its records.
            std::size_t trailing = work.catalog.end - work.catalog.start;
            change.readSize = static_cast<std::uint64_t>(batch.number) * itemRecordSize + trailing;
            std::memcpy(change.piece, work.catalog.buffer + work.catalog.start, trailing);
            change.pieceSize = trailing;
            return copy == nullptr ? PurgeStatus::done : statusOf(finishKeptCopy(*copy));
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
            PurgeStatus kept = keepRow(copy, row, record, keptBytes);
            if (kept == PurgeStatus::done) {
                auto number = static_cast<std::uint64_t>(batch.number) +
                              static_cast<std::uint64_t>(record - batch.first) / itemRecordSize;
                kept = leaveOutRecord(copy, record, number, outcome, change);
            }
            if (kept != PurgeStatus::done) {
                return kept;
            }
            row = record + itemRecordSize;
        }
        PurgeStatus kept = keepRow(copy, row, end, keptBytes);
        if (kept != PurgeStatus::done) {
            return kept;
        }
    }
}

// Opens the catalog and reads what its new version takes over; its
// backup's name is looked up before anything is written, since several
// files of that name would leave open which one holds the old version.
// False when the purge ends here, the catalog closed.
bool openCatalog(PurgeWork& work, CatalogOutcome& outcome, const char* backup, FileTraits& traits) {
    FileError error = openExisting(work.catalog, outcome.file, outcome.spelled);
    if (failed(error)) {
        outcome.spelled[0] = '\0';
        ended(outcome, PurgeStatus::readFailed, PurgeStep::opening, error);
        return false;
    }
    error = readTraits(work.catalog, traits);
    if (failed(error)) {
        ended(outcome, PurgeStatus::writeFailed, PurgeStep::replacing, error);
    } else {
        FileName found{};
        error = findFile(backup, found);
        // Several backups are the store's own refusal, as several catalogs
        // would be; a directory that cannot be read is a failure to replace.
        if (error.failure == FileFailure::severalFiles) {
            ended(outcome, PurgeStatus::readFailed, PurgeStep::opening, error);
        } else if (failed(error) && error.failure != FileFailure::missing) {
            ended(outcome, PurgeStatus::writeFailed, PurgeStep::replacing, error);
        }
    }
    if (outcome.status != PurgeStatus::done) {
        closeAfterReading(work.catalog);
        return false;
    }
    return true;
}

// The copy of the catalog did not come whole: the replacement is given up.
CatalogOutcome& copyFailed(CatalogOutcome& outcome, PurgeStatus status, const PurgeWork& work,
                           const Replacement& replacement) {
    outcome.left = replacement.left;
    switch (status) {
    case PurgeStatus::readFailed:
        return ended(outcome, status, PurgeStep::reading, work.catalog.error);
    case PurgeStatus::writeFailed:
        return ended(outcome, status, PurgeStep::replacing, work.copy.error);
    case PurgeStatus::done:
    case PurgeStatus::interrupted:
        break;
    }
    return ended(outcome, status, PurgeStep::none, FileError{});
}

// What the commit's answer makes of the pass: the new version stands
// (replaced, and done unless something failed after it), or it does not
// (changed when another program wrote to the catalog meanwhile).
CatalogOutcome& committed(CatalogOutcome& outcome, Commit commit, const Replacement& replacement,
                          bool& changed) {
    outcome.left = replacement.left;
    PurgeStep step = stepAfterCommit(commit, replacement, outcome.replaced, changed);
    // Not replaced, or replaced but something after it failed: the run ends
    // here all the same.
    return step == PurgeStep::none
               ? outcome
               : ended(outcome, PurgeStatus::writeFailed, step, replacement.error);
}

// The two versions, once the new one stands. Records that the store's
// program appended to the old version in the instant of the commit, which
// the commit carried into the new one (and the backup), are in both; the
// first of them completes the piece the catalog ended in, if it did.
void sealChange(ChangeDigest& change, const Replacement& replacement, CatalogOutcome& outcome) {
    auto carried = static_cast<std::int64_t>(replacement.carried);
    auto wholeRead = static_cast<std::int64_t>(change.readSize - change.pieceSize);
    auto kept = static_cast<std::int64_t>(outcome.kept) * static_cast<std::int64_t>(itemRecordSize);
    if (carried == 0) {
        // The piece, if there is one, is the old version's alone.
        if (change.pieceSize > 0) {
            addChangedRecord(change.removed, change.readSize / itemRecordSize, change.piece,
                             change.pieceSize);
        }
        outcome.change.beforeSize = static_cast<std::int64_t>(change.readSize);
        outcome.change.afterSize = kept;
    } else {
        // Both versions end in the records carried, the first of which the
        // piece began.
        outcome.change.beforeSize = wholeRead + carried;
        outcome.change.afterSize = kept + carried;
    }
    outcome.change.records = outcome.removed.items;
    outcome.change.digest = digestValue(change.removed);
}

// One pass over the catalog: its copy without the removed items, put in
// place unless the catalog changed meanwhile (changed). The catalog stays
// open until the commit is over: the commit makes the backup from it and
// looks at it.
CatalogOutcome purgePass(const PurgeRequest& request, const CatalogTable& table, int slot,
                         PurgeWork& work, bool& changed) {
    changed = false;
    CatalogOutcome outcome;
    // A listed name has at most 8 characters, so both names fit.
    FileName backup{};
    makeFileName(outcome.file, table.name[slot], ".cat");
    makeFileName(backup, table.name[slot], ".bak");
    FileTraits traits;
    if (!openCatalog(work, outcome, backup, traits)) {
        return outcome;
    }

    if (work.dryRun) {
        // What the purge would do, and nothing done.
        ChangeDigest none;
        PurgeStatus decided = decideRecords(request, work, nullptr, outcome, none);
        outcome.deleted = outcome.removed.items;
        closeAfterReading(work.catalog);
        return decided == PurgeStatus::done ? outcome : copyFailed(outcome, decided, work, {});
    }

    Replacement replacement;
    ReplacementBase base{&work.catalog, itemRecordSize};
    if (!beginReplacement(replacement, outcome.spelled, base, traits, work.copy)) {
        closeAfterReading(work.catalog);
        outcome.left = replacement.left;
        return ended(outcome, PurgeStatus::writeFailed, PurgeStep::replacing, replacement.error);
    }
    KeptCopy copy;
    startKeptCopy(copy, work.catalog, work.copy, work.kernelCopies);
    ChangeDigest change;
    change.wanted = work.beforeBackup != nullptr;
    startDigest(change.removed);
    PurgeStatus copied = decideRecords(request, work, &copy, outcome, change);
    outcome.deleted = outcome.removed.items;
    if (copied != PurgeStatus::done) {
        abandonReplacement(replacement);
        closeAfterReading(work.catalog);
        return copyFailed(outcome, copied, work, replacement);
    }

    // With items removed the old version stays as the backup, unless an
    // earlier pass of this run made it: that one holds the version the run
    // began with.
    bool keepOld = outcome.removed.items > 0 && !backupMade(work, outcome.file);
    if (keepOld && work.beforeBackup != nullptr) {
        FileError error = work.beforeBackup(work.context, traits);
        if (failed(error)) {
            abandonReplacement(replacement);
            closeAfterReading(work.catalog);
            outcome.left = replacement.left;
            return ended(outcome, PurgeStatus::writeFailed, PurgeStep::receipt, error);
        }
    }
    Commit commit =
        keepOld ? commitKeepingOld(replacement, backup) : commitReplacement(replacement);
    committed(outcome, commit, replacement, changed);
    if (outcome.replaced && change.wanted) {
        sealChange(change, replacement, outcome);
    }
    if (isOpen(work.catalog)) {
        closeAfterReading(work.catalog);
    }
    if (outcome.replaced && keepOld) {
        noteBackupMade(work, outcome.file);
    }
    return outcome;
}

} // namespace

PurgeStep stepAfterCommit(Commit commit, const Replacement& replacement, bool& replaced,
                          bool& changed) {
    replaced = false;
    switch (commit) {
    case Commit::changed:
        changed = true;
        return PurgeStep::replacing;
    case Commit::failed:
        return PurgeStep::replacing;
    case Commit::appendsNotCarried:
        replaced = true;
        return PurgeStep::carrying;
    case Commit::unsynced:
        replaced = true;
        return PurgeStep::syncing;
    case Commit::replaced:
        break;
    }
    replaced = true;
    return replacement.left.count > 0 ? PurgeStep::cleaningUp : PurgeStep::none;
}

CatalogOutcome purgeCatalog(const PurgeRequest& request, const CatalogTable& table, int slot,
                            PurgeWork& work) {
    for (int attempt = 1;; ++attempt) {
        bool changed = false;
        CatalogOutcome outcome = purgePass(request, table, slot, work, changed);
        if (!changed || attempt == catalogAttempts) {
            return outcome;
        }
    }
}
