// The undo of one catalog of a run's receipt: the version the run started
// from (NAME.bak) back in NAME.cat, followed by every whole record that the
// store's program appended to NAME.cat since, in their order; the version
// it replaces becomes NAME.bak. Only where NAME.bak is exactly the version
// the receipt names and NAME.cat begins with exactly the version the run
// wrote: nothing is undone on a guess. It prints nothing.
#pragma once

#include "ageing/purge.h"
#include "store/files.h"
#include "store/header.h"
#include "store/receipt.h"

#include <csignal>
#include <cstdint>

// What the undo works with: the catalog, its backup and the new version,
// the flag a signal sets (none: nullptr), and the call before the old
// version becomes the backup (as PurgeWork's). A dry run reads and decides
// as the undo does, and writes nothing.
struct UndoWork {
    FileStream& catalog;
    FileStream& backup;
    FileStream& copy;
    const volatile std::sig_atomic_t* stop = nullptr;
    bool dryRun = false;
    FileError (*beforeBackup)(void* context, const FileTraits& traits) = nullptr;
    void* context = nullptr;
};

enum class UndoVerdict : unsigned char {
    undone,         // both files held the versions named: put back (a dry run: it would be)
    noBackup,       // there is no NAME.bak
    backupReplaced, // NAME.bak is not the version the run started from
    catalogChanged, // NAME.cat does not begin with the version the run wrote
    twicePurged,    // the run purged the catalog twice (the list names it twice)
    trailingPiece,  // NAME.bak ends in a piece shorter than a record, and records were added
    failed,         // a file could not be found, opened, read or written (step, error)
    interrupted     // a signal asked the run to end: both files as they were
};

struct UndoOutcome {
    UndoVerdict verdict = UndoVerdict::undone;
    FileName file{};    // the catalog, as the receipt names it
    FileName spelled{}; // ... and as the directory spells it
    FileName backup{};  // its backup's name
    // Whether each file can hold the version the receipt names (the
    // catalog: at its start), as far as they could be read: the backup its
    // size, the catalog its size and its records against the backup's.
    bool backupAsNamed = false;
    bool catalogAsNamed = false;
    std::int32_t back = 0;  // records that NAME.bak holds more than the version written
    std::int32_t added = 0; // whole records appended to NAME.cat since
    std::int32_t kept = 0;  // records of the version written
    RemovedItems lowerBy;   // how the counters change: negative where records come back
    bool replaced = false;  // the new version stands: the counters are to follow it
    VersionChange change;   // the version replaced (now NAME.bak) and the one written
    PurgeStep step = PurgeStep::none;
    FileError error;
    LeftFiles left; // as CatalogOutcome's
};

// Undoes what the receipt's entry names in one catalog. A catalog that
// another program changes while it is undone is read again from its
// start, up to catalogAttempts times.
UndoOutcome undoCatalog(const ReceiptEntry& entry, UndoWork& work);
