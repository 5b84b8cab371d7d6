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

// One file's records, one at a time, where they lie in its stream's
// buffer: at most limit of them, then, once the file ends, the piece
// shorter than a record at its end.
struct RecordCursor {
    FileStream* stream = nullptr;
    RecordBatch batch;
    std::size_t at = 0; // the batch's record it is at
    std::uint64_t limit = UINT64_MAX;
    bool ended = false;
    const unsigned char* piece = nullptr;
    std::size_t pieceSize = 0;
    RemovedItems marks; // the records passed, with their marks
};

// The file's record the cursor is at, counted from 0: the records passed.
std::uint64_t recordNumber(const RecordCursor& cursor) {
    return static_cast<std::uint64_t>(cursor.batch.number) + cursor.at;
}

// The cursor's record (nullptr: none, at its limit or its file's end), or
// false when the file could not be read.
bool currentRecord(RecordCursor& cursor, const unsigned char*& record) {
    record = nullptr;
    if (recordNumber(cursor) == cursor.limit) {
        return true;
    }
    if (cursor.at == cursor.batch.count && !cursor.ended) {
        ReadStatus status = viewItemRecords(*cursor.stream, cursor.batch);
        cursor.at = 0;
        if (status == ReadStatus::failed) {
            return false;
        }
        if (status == ReadStatus::end) {
            cursor.ended = true;
            cursor.piece = cursor.stream->buffer + cursor.stream->start;
            cursor.pieceSize = cursor.stream->end - cursor.stream->start;
        }
    }
    if (cursor.at < cursor.batch.count) {
        record = cursor.batch.first + cursor.at * itemRecordSize;
    }
    return true;
}

void passRecord(RecordCursor& cursor) {
    countItem(cursor.marks, cursor.batch.first + cursor.at * itemRecordSize);
    ++cursor.at;
}

// Both files read against each other. Of the entry's two versions, the
// larger (purge: the one before, in NAME.bak; undo: the one written, at
// NAME.cat's start) is the smaller with the records of the change in
// their places: the walk takes the larger's records in order, each the
// smaller's next one or one of the change. A record of the change is never
// the same as the kept record after it (a purge that removes a record
// removes every later copy of it, which the clock reads later), so the
// walk finds the change's records as the purge did. Where it is (after an
// undo, a record appended that is byte for byte one put back), the walk
// finds other places, and the digest refuses: no wrong version comes back.
struct Walk {
    RecordCursor backup;
    RecordCursor catalog;      // its version written, then what was added
    bool backupLarger = false; // the change's records are the backup's
    bool smallerWhole = false; // every record of the smaller was found
    std::int64_t changed = 0;  // records of the larger not in the smaller
    Digest change;             // of those, as the entry's digest is made
    std::int32_t added = 0;    // records appended to NAME.cat after its version written
    std::uint64_t backupSize = 0;
    std::uint64_t catalogSize = 0;
    Digest undoChange; // the change the undo makes, as its own receipt tells it
};

UndoVerdict readFailure(UndoOutcome& outcome, PurgeStep step, const FileStream& stream) {
    ended(outcome, UndoVerdict::failed, step, stream.error);
    return UndoVerdict::failed;
}

// The records of both versions, against each other: those of the backup
// into the new version.
UndoVerdict walkVersions(UndoWork& work, Walk& walk, UndoOutcome& outcome) {
    RecordCursor& larger = walk.backupLarger ? walk.backup : walk.catalog;
    RecordCursor& smaller = walk.backupLarger ? walk.catalog : walk.backup;
    for (;;) {
        if (stopRequested(work.stop)) {
            return UndoVerdict::interrupted;
        }
        const unsigned char* record = nullptr;
        const unsigned char* next = nullptr;
        if (!currentRecord(larger, record)) {
            return readFailure(outcome, PurgeStep::reading, *larger.stream);
        }
        if (record == nullptr) {
            break;
        }
        if (!currentRecord(smaller, next)) {
            return readFailure(outcome, PurgeStep::reading, *smaller.stream);
        }
        bool same = next != nullptr && std::memcmp(record, next, itemRecordSize) == 0;
        if (same) {
            passRecord(smaller);
        } else {
            addChangedRecord(walk.change, recordNumber(larger), record, itemRecordSize);
            ++walk.changed;
        }
        passRecord(larger);
        // Every record of the backup goes into the new version, in its order.
        bool backupRecord = same || &larger == &walk.backup;
        if (backupRecord && !work.dryRun && !writeBytes(work.copy, record, itemRecordSize)) {
            return readFailure(outcome, PurgeStep::replacing, work.copy);
        }
    }
    const unsigned char* next = nullptr;
    if (!currentRecord(smaller, next)) {
        return readFailure(outcome, PurgeStep::reading, *smaller.stream);
    }
    walk.smallerWhole = next == nullptr;
    return UndoVerdict::undone;
}

// A piece shorter than a record at a version's end, in a change's digest:
// that of the larger version first, then the smaller's, numbered apart.
struct Piece {
    const unsigned char* bytes = nullptr;
    std::size_t size = 0;
    std::uint64_t number = 0; // the version's whole records before it
};

void addPieces(Digest& digest, const Piece& larger, const Piece& smaller) {
    if (larger.size > 0) {
        addChangedRecord(digest, larger.number, larger.bytes, larger.size);
    }
    if (smaller.size > 0) {
        addChangedRecord(digest, smaller.number + smallerPiece, smaller.bytes, smaller.size);
    }
}

// Reads both files against the entry: the backup whole, the catalog's
// version written, then what was added after it, all that goes into the
// new version into it (unless a dry run). The verdict, and in the walk the
// change that the undo makes, as its own receipt is to tell it.
UndoVerdict readBoth(const ReceiptEntry& entry, UndoWork& work, Walk& walk, UndoOutcome& outcome) {
    const VersionChange& change = entry.change;
    FileVersion backup;
    FileVersion catalog;
    FileError error = openFileVersion(work.backup, backup);
    if (!failed(error)) {
        error = openFileVersion(work.catalog, catalog);
    }
    if (failed(error)) {
        ended(outcome, UndoVerdict::failed, PurgeStep::reading, error);
        return UndoVerdict::failed;
    }
    if (change.records == recordsPurgedTwice) {
        return UndoVerdict::twicePurged;
    }
    auto recordSize = static_cast<std::int64_t>(itemRecordSize);
    std::int64_t writtenPiece = change.afterSize % recordSize;
    // A version written that ends in a piece (an undo's, of a backup that
    // had one) takes no records after it.
    bool catalogFits =
        catalog.size >= change.afterSize && (writtenPiece == 0 || catalog.size == change.afterSize);
    // The backup is as named as far as its size tells, until the walk
    // tells more; the catalog only once the walk found its records.
    outcome.backupAsNamed = backup.size == change.beforeSize;
    if (!outcome.backupAsNamed) {
        return UndoVerdict::backupReplaced;
    }
    if (!catalogFits || change.beforeSize == change.afterSize) {
        return UndoVerdict::catalogChanged;
    }

    walk.backup.stream = &work.backup;
    walk.catalog.stream = &work.catalog;
    walk.catalog.limit = static_cast<std::uint64_t>(change.afterSize / recordSize);
    walk.backupLarger = change.beforeSize > change.afterSize;
    startDigest(walk.change);
    UndoVerdict verdict = walkVersions(work, walk, outcome);
    if (verdict != UndoVerdict::undone) {
        return verdict;
    }

    // What was added to the catalog after its version written.
    RecordCursor& added = walk.catalog;
    added.limit = UINT64_MAX;
    std::uint64_t written = recordNumber(added);
    for (;;) {
        if (stopRequested(work.stop)) {
            return UndoVerdict::interrupted;
        }
        const unsigned char* record = nullptr;
        if (!currentRecord(added, record)) {
            return readFailure(outcome, PurgeStep::reading, work.catalog);
        }
        if (record == nullptr) {
            break;
        }
        ++added.at; // past the version written: not counted with its marks
        if (!work.dryRun && !writeBytes(work.copy, record, itemRecordSize)) {
            return readFailure(outcome, PurgeStep::replacing, work.copy);
        }
    }
    walk.added = static_cast<std::int32_t>(recordNumber(added) - written);
    const RecordCursor& backupRead = walk.backup;
    if (!work.dryRun && backupRead.pieceSize > 0 &&
        !writeBytes(work.copy, backupRead.piece, backupRead.pieceSize)) {
        return readFailure(outcome, PurgeStep::replacing, work.copy);
    }
    std::uint64_t backupRecords = recordNumber(backupRead);
    walk.backupSize = backupRecords * itemRecordSize + backupRead.pieceSize;
    walk.catalogSize =
        (written + static_cast<std::uint64_t>(walk.added)) * itemRecordSize + added.pieceSize;

    // The pieces: the backup's, the version written's (the catalog ends
    // there), and one after the records added, which no version written
    // holds and the new version does not take.
    bool writtenEndsInPiece = writtenPiece > 0;
    if (writtenEndsInPiece &&
        (walk.added > 0 || added.pieceSize != static_cast<std::size_t>(writtenPiece))) {
        return UndoVerdict::catalogChanged;
    }
    Piece backupPiece{backupRead.piece, backupRead.pieceSize, backupRecords};
    Piece writtenPieceRead{writtenEndsInPiece ? added.piece : nullptr,
                           writtenEndsInPiece ? added.pieceSize : 0, written};
    Piece catalogPiece{added.piece, added.pieceSize,
                       written + static_cast<std::uint64_t>(walk.added)};
    Piece newPiece = walk.added == 0 ? backupPiece : Piece{};
    newPiece.number = backupRecords + static_cast<std::uint64_t>(walk.added);
    // The undo's change has the same records as the one it undoes, and the
    // pieces of its own versions.
    walk.undoChange = walk.change;
    if (walk.backupLarger) {
        addPieces(walk.change, backupPiece, writtenPieceRead);
        addPieces(walk.undoChange, newPiece, catalogPiece);
    } else {
        addPieces(walk.change, writtenPieceRead, backupPiece);
        addPieces(walk.undoChange, catalogPiece, newPiece);
    }

    bool asNamed = walk.smallerWhole && walk.changed == change.records &&
                   digestValue(walk.change) == change.digest;
    if (!asNamed) {
        // The larger version's file is not what the receipt names; where
        // the smaller's records were not all found, the catalog changed.
        if (walk.backupLarger && walk.smallerWhole) {
            outcome.backupAsNamed = false;
            return UndoVerdict::backupReplaced;
        }
        return UndoVerdict::catalogChanged;
    }
    outcome.catalogAsNamed = true;
    if (backupRead.pieceSize > 0 && walk.added > 0) {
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

    Walk walk;
    UndoVerdict verdict = readBoth(entry, work, walk, outcome);
    closeAfterReading(work.backup);
    const RemovedItems& backupMarks = walk.backup.marks;
    const RemovedItems& writtenMarks = walk.catalog.marks;
    outcome.kept = writtenMarks.items;
    outcome.added = walk.added;
    outcome.back = backupMarks.items - writtenMarks.items;
    outcome.lowerBy.items = -outcome.back;
    outcome.lowerBy.packed = writtenMarks.packed - backupMarks.packed;
    outcome.lowerBy.sold = writtenMarks.sold - backupMarks.sold;
    // The undo's own versions: the catalog as it was, and the new version.
    outcome.change.beforeSize = static_cast<std::int64_t>(walk.catalogSize);
    outcome.change.afterSize = static_cast<std::int64_t>(walk.backupSize) +
                               walk.added * static_cast<std::int64_t>(itemRecordSize);
    outcome.change.records = walk.changed;
    outcome.change.digest = digestValue(walk.undoChange);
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
    // A new version that ends in the backup's piece shorter than a record
    // takes nothing after it: records carried there would not line up.
    // What the store's program appends in the instant of the rename stays
    // in the old version, the new NAME.bak, and the run says so.
    bool endsInPiece = walk.backup.pieceSize > 0;
    if (endsInPiece) {
        replacement.base.recordSize = 0;
    }
    Commit commit = commitKeepingOld(replacement, backup);
    outcome.left = replacement.left;
    PurgeStep step = stepAfterCommit(commit, replacement, outcome.replaced, changed);
    if (!outcome.replaced) {
        closeAfterReading(work.catalog);
        return ended(outcome, UndoVerdict::failed, step, replacement.error);
    }
    // Records carried into the new version in the instant of the commit
    // are at the end of both versions.
    auto carried = static_cast<std::int64_t>(replacement.carried);
    outcome.change.beforeSize += carried;
    outcome.change.afterSize += carried;
    closeAfterReading(work.catalog);
    if (step != PurgeStep::none) {
        return ended(outcome, UndoVerdict::failed, step, replacement.error);
    }
    if (endsInPiece && replacement.changedLate) {
        return ended(outcome, UndoVerdict::failed, PurgeStep::carrying);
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
