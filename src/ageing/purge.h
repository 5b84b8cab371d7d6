// The catalog purge: every catalog of the list rewritten without the items
// that the request selects, the old version kept as the backup.
#pragma once

#include "ageing/expiry.h"
#include "ageing/request.h"
#include "screen/console.h"
#include "store/catalog_list.h"
#include "store/header.h"
#include "store/item_record.h"

#include <csignal>

// What the purge works with: one record buffer, a stream for the catalog and
// one for its copy, the expiry cache, and the flag a signal sets.
struct PurgeWork {
    ItemRecord* record;
    FileStream* catalog;
    FileStream* copy;
    ExpiryCache* expiry;
    const volatile std::sig_atomic_t* stop;
};

enum class PurgeStatus {
    done,        // every catalog purged
    openFailed,  // a catalog could not be opened or read
    writeFailed, // a catalog's copy could not be written or put in place
    interrupted  // a signal asked the run to end
};

// Purges the catalogs in the table's order and writes a report line for
// each. The header's counters are lowered for the items of every catalog
// whose new version stands; removedAny tells whether there were any.
PurgeStatus purgeCatalogs(const PurgeRequest& request, const CatalogTable& table,
                          StoreHeader& header, Console& console, PurgeWork& work, bool& removedAny);
