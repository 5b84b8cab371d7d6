#include "ageing/purge.h"

#include "screen/report.h"

#include <cerrno>

namespace {

// What one catalog's copy removed, applied to the header only once the new
// version stands.
struct Removal {
    std::int32_t kept = 0;
    std::int32_t deleted = 0;
    std::int32_t packed = 0; // removed items with the pack mark
    std::int32_t sold = 0;   // removed items with the sold mark
};

struct CatalogNames {
    FileName catalog;       // name + ".cat", as the list builds it
    FileName backup;        // name + ".bak", as the list builds it
    FileName catalogActual; // the catalog file's own spelling
    FileName backupActual;  // an existing backup's spelling, or backup
    FileName temporary;
};

bool stopRequested(const PurgeWork& work) {
    return work.stop != nullptr && *work.stop != 0;
}

void applyRemoval(StoreHeader& header, const Removal& removal) {
    header.itemCount = static_cast<std::int16_t>(header.itemCount - removal.deleted);
    header.packCount = static_cast<std::int16_t>(header.packCount - removal.packed);
    header.soldCount = static_cast<std::int16_t>(header.soldCount - removal.sold);
}

// Drops the unfinished copy; the catalog file was not touched.
void abandonCopy(const CatalogNames& names, PurgeWork& work) {
    if (work.copy->fd >= 0) {
        closeStream(*work.copy);
    }
    removeFile(names.temporary);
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

// Puts the complete copy in the catalog's place. With items removed the old
// version becomes the backup; the catalog name holds a complete version at
// every moment where the file system has hard links.
bool replaceCatalog(CatalogNames& names, bool keepBackup) {
    if (!keepBackup) {
        return renameFile(names.temporary, names.catalogActual);
    }
    switch (findFile(names.backup, names.backupActual)) {
    case Lookup::found:
        if (!removeFile(names.backupActual) && errno != ENOENT) {
            return false;
        }
        break;
    case Lookup::missing:
        makeFileName(names.backupActual, names.backup, "");
        break;
    case Lookup::failed:
        return false;
    }
    switch (linkFile(names.catalogActual, names.backupActual)) {
    case LinkStatus::linked:
        return renameFile(names.temporary, names.catalogActual);
    case LinkStatus::unsupported:
        break;
    case LinkStatus::failed:
        return false;
    }
    // No hard links here: the old version moves to the backup name first.
    if (!renameFile(names.catalogActual, names.backupActual)) {
        return false;
    }
    if (renameFile(names.temporary, names.catalogActual)) {
        return true;
    }
    int saved = errno;
    if (!renameFile(names.backupActual, names.catalogActual)) {
        // The old version stays as the backup and the new one under the
        // temporary name: both complete, so neither is removed.
        names.temporary[0] = '\0';
    }
    errno = saved;
    return false;
}

PurgeStatus purgeCatalog(const PurgeRequest& request, const CatalogTable& table, int slot,
                         StoreHeader& header, Console& console, PurgeWork& work, bool& removedAny) {
    CatalogNames names{};
    // A listed name has at most 8 characters, so both names fit.
    makeFileName(names.catalog, table.name[slot], ".cat");
    makeFileName(names.backup, table.name[slot], ".bak");

    if (openExisting(*work.catalog, names.catalog, names.catalogActual) != OpenStatus::opened) {
        return reportFailure(console, Failure::opening, names.catalog, PurgeStatus::openFailed);
    }
    FileStatus status;
    if (!openFileStatus(*work.catalog, status) ||
        !createTemporary(*work.copy, names.temporary, status.mode)) {
        closeStream(*work.catalog);
        return reportFailure(console, Failure::writing, names.catalog, PurgeStatus::writeFailed);
    }

    Removal removal;
    PurgeStatus copied = copyCatalog(request, work, removal);
    // The catalog was only read; its close cannot cost a record.
    closeStream(*work.catalog);
    if (copied == PurgeStatus::done && !finishWriting(*work.copy)) {
        copied = PurgeStatus::writeFailed;
    }
    if (copied != PurgeStatus::done) {
        abandonCopy(names, work);
        if (copied == PurgeStatus::interrupted) {
            return copied;
        }
        Failure failure = copied == PurgeStatus::openFailed ? Failure::opening : Failure::writing;
        return reportFailure(console, failure, names.catalog, copied);
    }

    if (!replaceCatalog(names, removal.deleted > 0)) {
        if (names.temporary[0] != '\0') {
            removeFile(names.temporary);
        }
        return reportFailure(console, Failure::writing, names.catalog, PurgeStatus::writeFailed);
    }
    // The new version stands: the counters follow it.
    applyRemoval(header, removal);
    removedAny = removedAny || removal.deleted > 0;
    if (!syncDirectory()) {
        return reportFailure(console, Failure::writing, names.catalog, PurgeStatus::writeFailed);
    }
    writeCatalogLine(console, table.title[slot], removal.kept, removal.deleted);
    return PurgeStatus::done;
}

} // namespace

bool isRemoved(const PurgeRequest& request, const ItemRecord& record, ExpiryCache& expiry) {
    if (request.days < 0 || hasPermanentMark(record)) {
        return false;
    }
    bool marked = (request.pack && hasPackMark(record)) || (request.sold && hasSoldMark(record));
    if (request.days == 0) {
        return marked;
    }
    if (!marked && (request.pack || request.sold)) {
        return false;
    }
    ItemDate date = itemDate(record);
    return isExpired(expiry, request.days, date.month, date.day, date.year);
}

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
