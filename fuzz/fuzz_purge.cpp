// The record stream through the removal rule: one catalog "a" of arbitrary
// bytes purged with an arbitrary request at a fixed moment. Layout of an
// input, integers low byte first:
//   0  int16  days of the request
//   2  byte   bit 0 PACK, bit 1 SOLD, bit 2 an older backup a.bak is present
//   3  byte   capacity of the stream buffers (0: the program's own size; the
//             catalog's holds a record less one byte more)
//   4  int16  the header's itemCount, then soldCount, then packCount
//  10  ...    the bytes of a.cat
// The clock stands at 00:00:01 local time on 1 January 2026, the expiry
// moment of the items due that day. The new a.cat must hold exactly the
// records that a plain reading of the removal rule keeps, in order; a.bak the
// whole old file when anything went (otherwise the older backup untouched);
// the header's counters must go down by what went, and no temporary file may
// be left. Every record's expiry moment must agree with a month-by-month
// calendar.

#include "ageing/expiry.h"
#include "ageing/request.h"
#include "fuzz_directory.h"
#include "run/purge_run.h"
#include "screen/report.h"
#include "store/little_endian.h"
#include "store_layout.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr std::size_t prefixSize = 10;
constexpr std::size_t maxCatalogSize = std::size_t{256} * 1024;
constexpr unsigned char listText[] = "a,A\n";
constexpr unsigned char olderBackup[] = "an older backup";
constexpr int monthLength[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

Program program;
unsigned char catalogAfter[maxCatalogSize];
unsigned char expectedCatalog[maxCatalogSize];
unsigned char headerAfter[storeHeaderSize + 1];

// The calendar's moment for a date, month by month, without shortcuts;
// neverExpires where it has no answer.
std::int64_t referenceMoment(std::int16_t days, std::int16_t month, std::int16_t day,
                             std::int16_t year) {
    if (month < 1 || month > 12) {
        return neverExpires;
    }
    std::int32_t d = static_cast<std::int32_t>(day) + days;
    std::int32_t m = month;
    std::int32_t y = year;
    while (d > monthLength[m]) {
        d -= monthLength[m];
        if (++m > 12) {
            m = 1;
            ++y;
        }
    }
    std::tm moment{};
    moment.tm_year = y;
    moment.tm_mon = m - 1;
    moment.tm_mday = d;
    moment.tm_sec = 1;
    moment.tm_isdst = -1;
    std::time_t seconds = std::mktime(&moment);
    if (seconds == static_cast<std::time_t>(-1)) {
        return neverExpires;
    }
    return static_cast<std::int64_t>(seconds);
}

// The run's moment: exactly the expiry moment of items due on 1 January 2026,
// so that the boundary itself is within the fuzzer's reach.
const std::int64_t fixedNow = referenceMoment(1, 12, 31, 125);

std::int64_t fixedClock() {
    return fixedNow;
}

bool referenceExpired(std::int16_t days, std::int16_t month, std::int16_t day, std::int16_t year) {
    std::int64_t moment = referenceMoment(days, month, day, year);
    fuzzCheck(expiryMoment(days, month, day, year) == moment);
    return fixedNow >= moment;
}

bool referenceRemoved(const PurgeRequest& request, const unsigned char* record) {
    bool pack = getInt16(record + layout::pack) != 0;
    bool sold = getInt16(record + layout::sold) != 0;
    bool permanent = getInt16(record + layout::permanent) != 0;
    // Every record's moment is compared, whether the rule needs it or not.
    bool expired =
        request.days > 0 &&
        referenceExpired(request.days, getInt16(record + layout::month),
                         getInt16(record + layout::day), getInt16(record + layout::year));
    if (request.days < 0 || permanent) {
        return false;
    }
    bool marked = (request.pack && pack) || (request.sold && sold);
    if (request.days == 0) {
        return marked;
    }
    bool keyword = request.pack || request.sold;
    return expired && (marked || !keyword);
}

void writeHeaderFile(std::int16_t itemCount, std::int16_t soldCount, std::int16_t packCount) {
    unsigned char image[storeHeaderSize];
    for (std::size_t i = 0; i < storeHeaderSize; ++i) {
        image[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    putInt16(image + layout::itemCount, itemCount);
    putInt16(image + layout::soldCount, soldCount);
    putInt16(image + layout::packCount, packCount);
    writeWholeFile("warelot.dat", image, sizeof image);
}

std::int16_t lowered(std::int16_t counter, std::int32_t by) {
    return static_cast<std::int16_t>(
        static_cast<std::uint16_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(counter)) -
                                   static_cast<std::uint32_t>(by)));
}

void checkHeaderFile(std::int16_t itemCount, std::int16_t soldCount, std::int16_t packCount) {
    std::size_t size = 0;
    fuzzCheck(readWholeFile("warelot.dat", headerAfter, sizeof headerAfter, size));
    fuzzCheck(size == storeHeaderSize);
    for (std::size_t i = 0; i < storeHeaderSize; ++i) {
        if (i < layout::itemCount || i >= layout::countersEnd) {
            fuzzCheck(headerAfter[i] == static_cast<unsigned char>(i * 7 + 3));
        }
    }
    fuzzCheck(getInt16(headerAfter + layout::itemCount) == itemCount);
    fuzzCheck(getInt16(headerAfter + layout::soldCount) == soldCount);
    fuzzCheck(getInt16(headerAfter + layout::packCount) == packCount);
}

void checkReportLine(std::int32_t kept, std::int32_t deleted) {
    char line[96];
    int length = std::snprintf(line, sizeof line, "                %-30.30s %3d     %3d\n", "A",
                               kept, deleted);
    fuzzCheck(length > 0 && static_cast<std::size_t>(length) < sizeof line);
    char screen[screenRows * (screenColumns * 3 + 1)];
    std::size_t used = screenText(program.console, screen, sizeof screen);
    fuzzCheck(used == static_cast<std::size_t>(length));
    fuzzCheck(std::memcmp(screen, line, used) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < prefixSize || size - prefixSize > maxCatalogSize) {
        return -1;
    }
    enterPrivateDirectory();
    emptyDirectory();

    PurgeRequest request;
    request.days = getInt16(data);
    request.pack = (data[2] & 1) != 0;
    request.sold = (data[2] & 2) != 0;
    bool planted = (data[2] & 4) != 0;
    std::size_t capacity = data[3] == 0 ? streamBufferSize : data[3];
    std::int16_t itemCount = getInt16(data + 4);
    std::int16_t soldCount = getInt16(data + 6);
    std::int16_t packCount = getInt16(data + 8);
    const unsigned char* catalog = data + prefixSize;
    std::size_t catalogSize = size - prefixSize;

    writeWholeFile("warelot.cat", listText, sizeof listText - 1);
    writeHeaderFile(itemCount, soldCount, packCount);
    writeWholeFile("a.cat", catalog, catalogSize);
    if (planted) {
        writeWholeFile("a.bak", olderBackup, sizeof olderBackup);
    }

    // The purge decides records where they lie in the catalog's buffer, which
    // holds one at least.
    attachBuffer(program.input, program.inputBuffer,
                 data[3] == 0 ? streamBufferSize : itemRecordSize - 1 + data[3]);
    attachBuffer(program.output, program.outputBuffer, capacity);
    program.expiry = ExpiryCache{};
    program.expiry.clock = fixedClock;
    consoleStartHeadless(program.console);
    fuzzCheck(!failed(readStoreHeader(program.header, program.input)));
    fuzzCheck(program.header.itemCount == itemCount && program.header.soldCount == soldCount &&
              program.header.packCount == packCount);
    fuzzCheck(loadCatalogList(program.catalogs, program.input) == ListStatus::loaded);
    fuzzCheck(program.catalogs.count == 1);

    // What should go, worked out before the purge.
    std::size_t records = catalogSize / itemRecordSize;
    std::size_t expectedSize = 0;
    std::int32_t kept = 0;
    std::int32_t deleted = 0;
    std::int32_t packed = 0;
    std::int32_t sold = 0;
    ExpiryCache freshCache{};
    freshCache.clock = fixedClock;
    for (std::size_t i = 0; i < records; ++i) {
        const unsigned char* record = catalog + i * itemRecordSize;
        bool removed = referenceRemoved(request, record);
        fuzzCheck(isRemoved(request, record, freshCache) == removed);
        if (removed) {
            ++deleted;
            packed += getInt16(record + layout::pack) != 0 ? 1 : 0;
            sold += getInt16(record + layout::sold) != 0 ? 1 : 0;
            continue;
        }
        std::memcpy(expectedCatalog + expectedSize, record, itemRecordSize);
        expectedSize += itemRecordSize;
        ++kept;
    }

    program.stop = nullptr;
    PurgeEnd end = purgeCatalogs(program, request, PurgeSettings{});
    fuzzCheck(end.complete);
    fuzzCheck(end.removedAny == (deleted > 0));
    fuzzCheck(kept + deleted == static_cast<std::int32_t>(records));
    fuzzCheck(!isOpen(program.input) && !isOpen(program.output));

    std::size_t afterSize = 0;
    fuzzCheck(readWholeFile("a.cat", catalogAfter, sizeof catalogAfter, afterSize));
    fuzzCheck(afterSize == expectedSize);
    fuzzCheck(std::memcmp(catalogAfter, expectedCatalog, expectedSize) == 0);

    std::size_t backupSize = 0;
    bool backup = readWholeFile("a.bak", catalogAfter, sizeof catalogAfter, backupSize);
    if (deleted > 0) {
        fuzzCheck(backup && backupSize == catalogSize);
        fuzzCheck(std::memcmp(catalogAfter, catalog, catalogSize) == 0);
    } else if (planted) {
        fuzzCheck(backup && backupSize == sizeof olderBackup);
        fuzzCheck(std::memcmp(catalogAfter, olderBackup, sizeof olderBackup) == 0);
    } else {
        fuzzCheck(!backup);
    }

    fuzzCheck(program.header.itemCount == lowered(itemCount, deleted));
    fuzzCheck(program.header.packCount == lowered(packCount, packed));
    fuzzCheck(program.header.soldCount == lowered(soldCount, sold));
    checkReportLine(kept, deleted);

    // The header on disk, lowered as the run lowers it at its end.
    CounterChange change;
    change.lowerBy = program.removed;
    StoreHeader written;
    LeftFiles left;
    fuzzCheck(!failed(updateStoreHeader(program.header, change, program.output, written, left)));
    fuzzCheck(left.count == 0);
    checkHeaderFile(program.header.itemCount, program.header.soldCount, program.header.packCount);
    fuzzCheck(countEntries("TMP") == 0);
    // The list, the header, the catalog and perhaps its backup: nothing else.
    fuzzCheck(countEntries("") == (backup ? 4 : 3));
    leavePrivateDirectory();
    return 0;
}
