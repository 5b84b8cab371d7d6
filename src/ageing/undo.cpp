#include "ageing/undo.h"

#include "store/digest.h"
#include "store/item_record.h"
#include "store/replacement.h"

#include "stop_request.h"

#include <cstring>

namespace {

UndoOutcome& ended(UndoOutcome& outcome, UndoVerdict verdict, PurgeStep step = PurgeStep::none,
                   const FileError& error = FileError{}) {
    outcome.verdict = verdict;
    outcome.step = step;
    outcome.error = error;
    return outcome;
}

// Records and their marks.
struct Marks {
    std::int32_t records = 0;
    std::int32_t packed = 0;
    std::int32_t sold = 0;
};

void count(Marks& marks, const unsigned char* first, std::size_t records) {
    for (std::size_t i = 0; i < records; ++i) {
        const unsigned char* record = first + i * itemRecordSize;
        ++marks.records;
        marks.packed += hasPackMark(record) ? 1 : 0;
        marks.sold += hasSoldMark(record) ? 1 : 0;
    }
}

// The backup's name: the catalog's, with ".bak" for its extension.
void backupNameOf(const char* catalog, FileName& backup) {
    FileName base{};
    makeFileName(base, catalog, "");
    char* dot = std::strrchr(base, '.');
    if (dot != nullptr) {
        *dot = '\0';
    }
    makeFileName(backup, base, ".bak");
}

// What reading NAME.bak found: the whole of it went into the new version.
struct BackupRead {
    Digest whole;
    Digest start; // of its first bytes, as many as the version written holds
    std::uint64_t size = 0;
    std::size_t trailing = 0; // bytes after its last whole record
    Marks marks;
};

void addStart(Digest& start, std::uint64_t at, std::uint64_t limit, const unsigned char* bytes,
              std::size_t size) {
    if (at < limit) {
        std::uint64_t piece = limit - at < size ? limit - at : size;
        addToDigest(start, bytes, static_cast<std::size_t>(piece));
    }
}

// Reads the backup whole, into the new version unless a dry run.
UndoVerdict readBackup(UndoWork& work, const ReceiptEntry& entry, BackupRead& read,
                       UndoOutcome& outcome) {
    startDigest(read.whole);
    startDigest(read.start);
    auto limit = static_cast<std::uint64_t>(entry.after.size);
    RecordBatch batch;
    for (;;) {
        if (stopRequested(work.stop)) {
            return UndoVerdict::interrupted;
        }
        ReadStatus status = viewItemRecords(work.backup, batch);
        if (status == ReadStatus::failed) {
            ended(outcome, UndoVerdict::failed, PurgeStep::reading, work.backup.error);
            return UndoVerdict::failed;
        }
        const unsigned char* bytes = batch.first;
        std::size_t size = batch.count * itemRecordSize;
        if (status == ReadStatus::end) {
            // A piece shorter than a record: no record, but the version's.
            bytes = work.backup.buffer + work.backup.start;
            size = work.backup.end - work.backup.start;
            read.trailing = size;
        } else {
            count(read.marks, batch.first, batch.count);
        }
        addToDigest(read.whole, bytes, size);
        addStart(read.start, read.size, limit, bytes, size);
        read.size += size;
        if (!work.dryRun && size > 0 && !writeBytes(work.copy, bytes, size)) {
            ended(outcome, UndoVerdict::failed, PurgeStep::replacing, work.copy.error);
            return UndoVerdict::failed;
        }
        if (status == ReadStatus::end) {
            return UndoVerdict::undone;
        }
    }
}

// What reading NAME.cat found: the version written, then what was added.
struct CatalogRead {
    Digest whole;
    Digest start;
    std::uint64_t size = 0;
    Marks marks; // of the version written
    std::int32_t added = 0;
};

// Reads the catalog: its first records are to be the version written,
// those after them go into the new version (which digest follows) unless a
// dry run.
UndoVerdict readCatalog(UndoWork& work, const ReceiptEntry& entry, CatalogRead& read,
                        Digest& written, UndoOutcome& outcome) {
    startDigest(read.whole);
    startDigest(read.start);
    auto limit = static_cast<std::uint64_t>(entry.after.size);
    std::uint64_t wholeRecords = limit / itemRecordSize;
    std::uint64_t records = 0;
    RecordBatch batch;
    for (;;) {
        if (stopRequested(work.stop)) {
            return UndoVerdict::interrupted;
        }
        ReadStatus status = viewItemRecords(work.catalog, batch);
        if (status == ReadStatus::failed) {
            ended(outcome, UndoVerdict::failed, PurgeStep::reading, work.catalog.error);
            return UndoVerdict::failed;
        }
        if (status == ReadStatus::end) {
            const unsigned char* rest = work.catalog.buffer + work.catalog.start;
            std::size_t size = work.catalog.end - work.catalog.start;
            addToDigest(read.whole, rest, size);
            addStart(read.start, read.size, limit, rest, size);
            read.size += size;
            return UndoVerdict::undone;
        }
        std::size_t own = 0; // records of the version written
        if (records < wholeRecords) {
            own = wholeRecords - records < batch.count
                      ? static_cast<std::size_t>(wholeRecords - records)
                      : batch.count;
        }
        std::size_t size = batch.count * itemRecordSize;
        count(read.marks, batch.first, own);
        addToDigest(read.whole, batch.first, size);
        addStart(read.start, read.size, limit, batch.first, size);
        const unsigned char* added = batch.first + own * itemRecordSize;
        std::size_t addedSize = (batch.count - own) * itemRecordSize;
        addToDigest(written, added, addedSize);
        read.added += static_cast<std::int32_t>(batch.count - own);
        read.size += size;
        records += batch.count;
        if (!work.dryRun && addedSize > 0 && !writeBytes(work.copy, added, addedSize)) {
            ended(outcome, UndoVerdict::failed, PurgeStep::replacing, work.copy.error);
            return UndoVerdict::failed;
        }
    }
}

// The verdict on both files, once read.
UndoVerdict judge(const ReceiptEntry& entry, const BackupRead& backup, const CatalogRead& catalog,
                  UndoOutcome& outcome) {
    auto backupSize = static_cast<std::int64_t>(backup.size);
    auto catalogSize = static_cast<std::int64_t>(catalog.size);
    outcome.backupAsNamed =
        backupSize == entry.before.size && digestValue(backup.whole) == entry.before.digest;
    bool backupIsLater =
        backupSize >= entry.after.size && digestValue(backup.start) == entry.after.digest;
    // A version written that ends in a piece shorter than a record (an
    // undo's, of a backup that had one) takes no records after it.
    bool endsInPiece = entry.after.size % static_cast<std::int64_t>(itemRecordSize) != 0;
    outcome.catalogAsNamed = catalogSize >= entry.after.size &&
                             digestValue(catalog.start) == entry.after.digest &&
                             (!endsInPiece || catalogSize == entry.after.size);
    if (!outcome.backupAsNamed) {
        return backupIsLater ? UndoVerdict::backupLater : UndoVerdict::backupReplaced;
    }
    if (!outcome.catalogAsNamed) {
        return UndoVerdict::catalogChanged;
    }
    if (backup.trailing > 0 && catalog.added > 0) {
        return UndoVerdict::trailingPiece;
    }
    return UndoVerdict::undone;
}

// One pass: both files read, judged, and the new version put in place
// unless the catalog changed meanwhile (changed).
UndoOutcome undoPass(const ReceiptEntry& entry, UndoWork& work, bool& changed) {
    changed = false;
    UndoOutcome outcome;
    makeFileName(outcome.file, entry.file, "");
    backupNameOf(entry.file, outcome.backup);

    FileError error = openExisting(work.catalog, outcome.file, outcome.spelled);
    if (failed(error)) {
        return ended(outcome, UndoVerdict::failed, PurgeStep::opening, error);
    }
    FileTraits traits;
    error = readTraits(work.catalog, traits);
    if (failed(error)) {
        closeAfterReading(work.catalog);
        return ended(outcome, UndoVerdict::failed, PurgeStep::replacing, error);
    }
    FileName backup{};
    error = openExisting(work.backup, outcome.backup, backup);
    if (failed(error)) {
        closeAfterReading(work.catalog);
        if (error.failure == FileFailure::missing) {
            return ended(outcome, UndoVerdict::noBackup);
        }
        return ended(outcome, UndoVerdict::failed, PurgeStep::opening, error);
    }
    // The catalog stays open until the commit is over: the commit makes the
    // backup from it and looks at it.
    Replacement replacement;
    ReplacementBase base{&work.catalog, itemRecordSize};
    if (!work.dryRun && !beginReplacement(replacement, outcome.spelled, base, traits, work.copy)) {
        closeAfterReading(work.catalog);
        closeAfterReading(work.backup);
        outcome.left = replacement.left;
        return ended(outcome, UndoVerdict::failed, PurgeStep::replacing, replacement.error);
    }

    BackupRead backupRead;
    CatalogRead catalogRead;
    UndoVerdict verdict = readBackup(work, entry, backupRead, outcome);
    Digest written = backupRead.whole;
    if (verdict == UndoVerdict::undone) {
        verdict = readCatalog(work, entry, catalogRead, written, outcome);
    }
    closeAfterReading(work.backup);
    if (verdict == UndoVerdict::undone) {
        verdict = judge(entry, backupRead, catalogRead, outcome);
    }
    outcome.kept = catalogRead.marks.records;
    outcome.added = catalogRead.added;
    outcome.back = backupRead.marks.records - catalogRead.marks.records;
    outcome.lowerBy.items = -outcome.back;
    outcome.lowerBy.packed = catalogRead.marks.packed - backupRead.marks.packed;
    outcome.lowerBy.sold = catalogRead.marks.sold - backupRead.marks.sold;
    outcome.before = {static_cast<std::int64_t>(catalogRead.size), digestValue(catalogRead.whole)};
    outcome.after = {static_cast<std::int64_t>(backupRead.size) +
                         catalogRead.added * static_cast<std::int64_t>(itemRecordSize),
                     digestValue(written)};
    if (verdict != UndoVerdict::undone || work.dryRun) {
        if (!work.dryRun) {
            abandonReplacement(replacement);
            outcome.left = replacement.left;
        }
        closeAfterReading(work.catalog);
        if (verdict == UndoVerdict::failed) {
            return outcome; // ended where it failed
        }
        return ended(outcome, verdict);
    }

    if (work.beforeBackup != nullptr) {
        error = work.beforeBackup(work.context, traits);
        if (failed(error)) {
            abandonReplacement(replacement);
            closeAfterReading(work.catalog);
            outcome.left = replacement.left;
            return ended(outcome, UndoVerdict::failed, PurgeStep::receipt, error);
        }
    }
    Commit commit = commitKeepingOld(replacement, backup);
    outcome.left = replacement.left;
    PurgeStep step = stepAfterCommit(commit, replacement, outcome.replaced, changed);
    if (!outcome.replaced) {
        closeAfterReading(work.catalog);
        return ended(outcome, UndoVerdict::failed, step, replacement.error);
    }
    // Records carried into the new version in the instant of the commit are
    // in neither digest: a later --undo refuses this catalog rather than
    // guess.
    closeAfterReading(work.catalog);
    if (step != PurgeStep::none) {
        return ended(outcome, UndoVerdict::failed, step, replacement.error);
    }
    return outcome;
}

} // namespace

UndoOutcome undoCatalog(const ReceiptEntry& entry, UndoWork& work) {
    for (int pass = 1;; ++pass) {
        bool changed = false;
        UndoOutcome outcome = undoPass(entry, work, changed);
        if (!changed || pass == catalogAttempts) {
            return outcome;
        }
    }
}
