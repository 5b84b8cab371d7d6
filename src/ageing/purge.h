// The catalog purge: one catalog of the list rewritten without the items
// that the request selects, its old version kept as the backup when items
// went. The purge says what became of the catalog; it prints nothing.
#pragma once

#include "ageing/expiry.h"
#include "ageing/kept_copy.h"
#include "ageing/request.h"
#include "store/catalog_list.h"
#include "store/files.h"
#include "store/header.h"
#include "store/receipt.h"
#include "store/replacement.h"

#include <csignal>
#include <cstdint>

// The catalogs whose backup this run has made, by the list's spelling of
// their file names. A list may name a catalog twice (in any case); its later
// passes keep the backup of the first, which holds the version the run began
// with.
struct BackupsMade {
    FileName files[catalogSlots] = {};
    int count = 0;
};

// What the purge works with: a stream for the catalog and one for its copy,
// the expiry cache, the flag a signal sets (none: nullptr), what the run
// knows of kernel copies (none: nullptr, and every byte is written) and the
// backups it has made (none: nullptr, and every pass that removes items
// makes one). A dry run decides about every record as the purge does and
// writes nothing: no copy, no backup.
struct PurgeWork {
    FileStream& catalog;
    FileStream& copy;
    ExpiryCache& expiry;
    const volatile std::sig_atomic_t* stop;
    bool dryRun = false;
    KernelCopies* kernelCopies = nullptr;
    BackupsMade* backups = nullptr;
    // Called before a catalog's old version is kept as its backup, with the
    // catalog's traits, so that the run's receipt can say first that it is
    // under way; a failure leaves the catalog as it was (none: nothing is
    // called, and no receipt is kept).
    FileError (*beforeBackup)(void* context, const FileTraits& traits) = nullptr;
    void* context = nullptr;
};

enum class PurgeStatus {
    done,        // the new version stands
    readFailed,  // the catalog could not be found, opened or read
    writeFailed, // its copy could not be made, written or put in place
    interrupted  // a signal asked the run to end; the catalog is as it was
};

// The step of a catalog's purge that failed.
enum class PurgeStep : unsigned char {
    none,
    opening,   // finding and opening the catalog, or its backup's name
    reading,   // reading its records
    replacing, // making its copy and putting it in place
    receipt,   // saying in the run's receipt that it is under way, before that
    syncing,   // the directory's sync, after the new version took its name
    carrying,  // adding what was appended to the old version meanwhile, after the
               // new version took its name
    cleaningUp // removing what the replacement left, after the new version stood
};

// What a commit's answer means for a catalog: whether its new version
// stands (replaced), whether another program changed it meanwhile, so that
// it is purged again (changed), and the step that failed (none: all went
// well), the same for a purge and an undo.
PurgeStep stepAfterCommit(Commit commit, const Replacement& replacement, bool& replaced,
                          bool& changed);

// What became of one catalog.
struct CatalogOutcome {
    PurgeStatus status = PurgeStatus::done;
    FileName file{};          // the catalog file, as the list names it
    FileName spelled{};       // ... as the directory spells it ("": not found)
    std::int32_t kept = 0;    // items copied
    std::int32_t deleted = 0; // items left out
    RemovedItems removed;     // the items left out, with their marks
    // With items left out and a receipt kept: the version read, which the
    // backup keeps, and the version written, as the receipt tells them.
    VersionChange change;
    bool replaced = false;            // the new version stands: the counters are to follow it
    PurgeStep step = PurgeStep::none; // what failed
    FileError error;                  // why, and about which file
    // What the replacement could not clean up (a file it could not
    // remove or put back), each with what it holds: the run ends with a
    // failure even when the new version stands.
    LeftFiles left;
};

// How many times at most a catalog is purged from its start when another
// program changed it while it was copied, before the purge gives up on it.
constexpr int catalogAttempts = 3;

// Purges the catalog of the table's slot. Its counters are the caller's to
// lower once its new version stands (replaced); a catalog whose directory
// could not be synced afterwards is replaced but not done. A catalog that
// another program changes while it is copied is purged again from its start
// (the version put in place is the one copied last), up to catalogAttempts
// times; then it is not replaced (writeFailed, with the error keptChanging).
// A catalog is not touched (readFailed) when its name or its backup's is
// ambiguous.
CatalogOutcome purgeCatalog(const PurgeRequest& request, const CatalogTable& table, int slot,
                            PurgeWork& work);
