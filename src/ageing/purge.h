// The catalog purge: one catalog of the list rewritten without the items
// that the request selects, its old version kept as the backup when items
// went. The purge says what became of the catalog; it prints nothing.
#pragma once

#include "ageing/expiry.h"
#include "ageing/request.h"
#include "store/catalog_list.h"
#include "store/files.h"
#include "store/header.h"

#include <csignal>
#include <cstdint>

// What the run has learned about having the kernel copy runs of kept
// records: once it refused (no such call, or a file system that does not take
// it), the purge writes every byte itself for the rest of the run.
struct KernelCopies {
    bool refused = false;
};

// What the purge works with: a stream for the catalog and one for its copy,
// the expiry cache, the flag a signal sets (none: nullptr), and what the run
// knows of kernel copies (none: nullptr, and every byte is written). A dry
// run decides about every record as the purge does and writes nothing: no
// copy, no backup, the counters as they were.
struct PurgeWork {
    FileStream& catalog;
    FileStream& copy;
    ExpiryCache& expiry;
    const volatile std::sig_atomic_t* stop;
    bool dryRun = false;
    KernelCopies* kernelCopies = nullptr;
};

enum class PurgeStatus {
    done,        // the new version stands
    readFailed,  // the catalog could not be found, opened or read
    writeFailed, // its copy could not be made, written or put in place
    interrupted  // a signal asked the run to end; the catalog is as it was
};

// What became of one catalog.
struct CatalogOutcome {
    PurgeStatus status = PurgeStatus::done;
    FileName file{};          // the catalog file, as the list names it
    std::int32_t kept = 0;    // items copied
    std::int32_t deleted = 0; // items left out
    bool opened = false;      // the catalog file was opened
    bool replaced = false;    // the new version stands, and the counters follow it
    int error = 0;            // the errno of the call that failed, or a StoreError
    FileName about{};         // the file that error is about: the catalog or its backup
};

// Purges the catalog of the table's slot. The header's counters are lowered
// for its removed items once its new version stands (replaced); a catalog
// whose directory could not be synced afterwards is replaced but not done.
// A catalog is not touched (readFailed) when its name or its backup's is
// ambiguous, or when an earlier slot names the same catalog in another case:
// a second pass could replace the backup of the first with a version that
// already lost items, and those items would be in neither file.
CatalogOutcome purgeCatalog(const PurgeRequest& request, const CatalogTable& table, int slot,
                            StoreHeader& header, PurgeWork& work);
