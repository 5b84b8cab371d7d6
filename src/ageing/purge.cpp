#include "ageing/purge.h"

#include "screen/report.h"
#include "store/replacement.h"

namespace {

// What one catalog's copy removed, applied to the header only once the new
// version stands.
struct Removal {
    std::int32_t kept = 0;
    std::int32_t deleted = 0;
    std::int32_t packed = 0; // removed items with the pack mark
    std::int32_t sold = 0;   // removed items with the sold mark
};

bool stopRequested(const PurgeWork& work) {
    return work.stop != nullptr && *work.stop != 0;
}

void applyRemoval(StoreHeader& header, const Removal& removal) {
    header.itemCount = static_cast<std::int16_t>(header.itemCount - removal.deleted);
    header.packCount = static_cast<std::int16_t>(header.packCount - removal.packed);
    header.soldCount = static_cast<std::int16_t>(header.soldCount - removal.sold);
}

enum class Failure { opening, writing };

PurgeStatus reportFailure(Console& console, Failure failure, const char* name, PurgeStatus status) {
    if (failure == Failure::opening) {
        standardPrint(console, "error opening %s\n", name);
    } else {
        standardPrint(console, "error writing %s\n", name);
    }
    return status;
}

// Copies the catalog record by record, leaving out the removed items.
PurgeStatus copyCatalog(const PurgeRequest& request, PurgeWork& work, Removal& removal) {
    for (;;) {
        ReadStatus status = readItemRecord(*work.catalog, *work.record);
        if (status == ReadStatus::end) {
            return PurgeStatus::done;
        }
        if (status == ReadStatus::failed) {
            return PurgeStatus::openFailed;
        }
        if (stopRequested(work)) {
            return PurgeStatus::interrupted;
        }
        const ItemRecord& record = *work.record;
        if (isRemoved(request, record, *work.expiry)) {
            ++removal.deleted;
            removal.packed += hasPackMark(record) ? 1 : 0;
            removal.sold += hasSoldMark(record) ? 1 : 0;
            continue;
        }
        if (!writeItemRecord(*work.copy, record)) {
            return PurgeStatus::writeFailed;
        }
        ++removal.kept;
    }
}

PurgeStatus purgeCatalog(const PurgeRequest& request, const CatalogTable& table, int slot,
                         StoreHeader& header, Console& console, PurgeWork& work, bool& removedAny) {
    // A listed name has at most 8 characters, so both names fit.
    FileName catalog{};
    FileName backup{};
    makeFileName(catalog, table.name[slot], ".cat");
    makeFileName(backup, table.name[slot], ".bak");

    FileName actual{};
    if (openExisting(*work.catalog, catalog, actual) != OpenStatus::opened) {
        return reportFailure(console, Failure::opening, catalog, PurgeStatus::openFailed);
    }
    FileStatus status;
    Replacement replacement;
    if (!openFileStatus(*work.catalog, status) ||
        !beginReplacement(replacement, actual, status, *work.copy)) {
        closeStream(*work.catalog);
        return reportFailure(console, Failure::writing, catalog, PurgeStatus::writeFailed);
    }

    Removal removal;
    PurgeStatus copied = copyCatalog(request, work, removal);
    // The catalog was only read; its close cannot cost a record.
    closeStream(*work.catalog);
    if (copied != PurgeStatus::done) {
        abandonReplacement(replacement);
        if (copied == PurgeStatus::interrupted) {
            return copied;
        }
        Failure failure = copied == PurgeStatus::openFailed ? Failure::opening : Failure::writing;
        return reportFailure(console, failure, catalog, copied);
    }

    // With items removed the old version stays as the backup.
    Commit commit = removal.deleted > 0 ? commitKeepingOld(replacement, backup)
                                        : commitReplacement(replacement);
    if (commit == Commit::failed || commit == Commit::bothKept) {
        return reportFailure(console, Failure::writing, catalog, PurgeStatus::writeFailed);
    }
    // The new version stands: the counters follow it.
    applyRemoval(header, removal);
    removedAny = removedAny || removal.deleted > 0;
    if (commit == Commit::unsynced) {
        return reportFailure(console, Failure::writing, catalog, PurgeStatus::writeFailed);
    }
    writeCatalogLine(console, table.title[slot], removal.kept, removal.deleted);
    return PurgeStatus::done;
}

} // namespace

PurgeStatus purgeCatalogs(const PurgeRequest& request, const CatalogTable& table,
                          StoreHeader& header, Console& console, PurgeWork& work,
                          bool& removedAny) {
    removedAny = false;
    for (int slot = 1; slot <= table.count; ++slot) {
        if (stopRequested(work)) {
            return PurgeStatus::interrupted;
        }
        PurgeStatus status = purgeCatalog(request, table, slot, header, console, work, removedAny);
        if (status != PurgeStatus::done) {
            return status;
        }
    }
    return PurgeStatus::done;
}
