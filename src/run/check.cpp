/*
 * Checks the store's header counters against what the listed catalogs hold, and prints the
 * findings as a plain-text table with remarks below it. checkStore reads the header and the
 * catalog list into program first, because countCatalogs walks that list and takes a census of
 * each distinct catalog. The censuses add up to totals that are compared with the header after
 * being cut to its 16-bit width. Along the way the first slot at which a purge would halt is kept,
 * and it weighs on the exit code together with the match and the completeness of the count.
 */
#include "run/check.h"

#include "run/check_count.h"
#include "run/diagnostics.h"
#include "run/plain_text.h"
#include "run/undo_run.h"
#include "screen/console.h"
#include "store/census.h"
#include "store/names.h"

#include <cstdint>
#include <cstring>

// Keeps the low 16 bits and reads them as signed, so totals wrap as the header's counters do:
// 40000 becomes -25536, 65536 becomes 0 and 70000 becomes 4464.
std::int16_t cut16(long long value) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(value & 0xFFFF));
}

// Equality holds modulo 65536 only: a header count of 10 matches 10 records and 65546 alike. The
// permanent total takes no part in the comparison.
bool countersMatch(const StoreHeader& header, const Totals& totals) {
    return header.itemCount == cut16(totals.records) && header.soldCount == cut16(totals.sold) &&
           header.packCount == cut16(totals.pack);
}

namespace {

// Sums in the totals' full width; cutting to 16 bits is left to the comparison and the printing,
// so that a total too large for the header can still be told.
void add(Totals& totals, const CatalogCensus& census) {
    totals.records += census.records;
    totals.sold += census.sold;
    totals.pack += census.pack;
    totals.permanent += census.permanent;
}

// A store file that cannot be used is refused for one of the store's own
// reasons (an ambiguous name, a link), or cannot be read for the system's.
const char* problemWords(const FileError& error) {
    return isStoreReason(error) ? "refused" : "cannot be read";
}

constexpr const char* tableHeading =
    "catalog    records     sold     pack  permanent  trailing  backup\n";

// The word for the backup column. Failures without a case of their own come out as "unknown", and
// printCatalog then gives the reason on a line below.
const char* backupWord(const FileError& backup) {
    switch (backup.failure) {
    case FileFailure::none:
        return "yes";
    case FileFailure::missing:
        return "no";
    case FileFailure::severalFiles:
        return "refused";
    default:
        break;
    }
    return "unknown";
}

// Whether the lookup of a backup found what a purge would halt at.
bool backupRefused(const CatalogCensus& census) {
    // A missing backup is an ordinary state and halts nothing; every other failure counts,
    // including those that backupWord calls "unknown".
    return failed(census.backup) && census.backup.failure != FileFailure::missing;
}

// Prints one table row, and a second line with the reason when the backup was refused. The widths
// follow tableHeading, so a change to one needs the same change to the other.
void printCatalog(PlainOutput& printer, const char* name, const CatalogCensus& census) {
    const char* backup = backupWord(census.backup);
    // Without trailing bytes the column shows "-", as a string of the same width 9, so that the
    // backup column stays in line.
    if (census.trailing > 0) {
        plainPrint(printer, "%-8s %9d %8d %8d %10d %9lld  %s\n", name, census.records, census.sold,
                   census.pack, census.permanent, census.trailing, backup);
    } else {
        plainPrint(printer, "%-8s %9d %8d %8d %10d %9s  %s\n", name, census.records, census.sold,
                   census.pack, census.permanent, "-", backup);
    }
    if (backupRefused(census)) {
        FileName file{};
        makeFileName(file, name, ".bak");
        plainPrint(printer, "%-8s %s: %s: %s\n", name, problemWords(census.backup), file,
                   fileErrorText(census.backup));
    }
}

// The earlier slot that names the same catalog, in any case; 0: none. The
// first line that names a catalog stands for it: the others are the same
// file and are counted once.
int earlierSlotOfSameCatalog(const CatalogTable& table, int slot) {
    // Slots count from 1, which leaves 0 free to mean none. With the names A, B, a in slots 1 to
    // 3, slot 3 gives 1.
    for (int earlier = 1; earlier < slot; ++earlier) {
        if (equalIgnoringCase(table.name[earlier], table.name[slot])) {
            return earlier;
        }
    }
    return 0;
}

} // namespace

// A null printer counts without printing. A catalog that fails is left out of the totals and
// raises uncounted, and the loop goes on with the next, so the totals cover the whole store only
// when uncounted is 0.
CatalogCount countCatalogs(Program& program, PlainOutput* printer, bool diagnoseFailures) {
    CatalogCount count;
    for (int slot = 1; slot <= program.catalogs.count; ++slot) {
        const char* name = program.catalogs.name[slot];
        int earlier = earlierSlotOfSameCatalog(program.catalogs, slot);
        // Skipped before anything is read: a second census of the same file would double its share
        // of the totals. A repeat doesn't raise uncounted either.
        if (earlier != 0) {
            if (printer != nullptr) {
                plainPrint(*printer, "%-8s the same file as %s above, counted once\n", name,
                           program.catalogs.name[earlier]);
            }
            continue;
        }
        CatalogCensus census;
        FileError error = countCatalog(name, program.input, census);
        if (!failed(error)) {
            add(count.totals, census);
            if (printer != nullptr) {
                printCatalog(*printer, name, census);
            }
            // The catalog itself was read, so it stays in the totals and is not uncounted, yet its
            // backup would halt a purge. Slots are visited in rising order, so the test for 0
            // keeps the first such slot.
            if (backupRefused(census) && count.haltSlot == 0) {
                count.haltSlot = slot;
            }
            continue;
        }
        ++count.uncounted;
        if (count.haltSlot == 0) {
            count.haltSlot = slot;
        }
        FileName file{};
        makeFileName(file, name, ".cat");
        if (printer != nullptr) {
            plainPrint(*printer, "%-8s %s: %s: %s\n", name, problemWords(error), file,
                       fileErrorText(error));
        }
        if (diagnoseFailures) {
            diagnose(program.diagnostics, file, "cannot be read", error);
        }
    }
    return count;
}

namespace {

void printList(PlainOutput& printer, ListStatus status, const ListReport& report) {
    if (status == ListStatus::missing) {
        plainPrint(printer, "%s %s: %s\n", catalogListFileName, problemWords(report.error),
                   fileErrorText(report.error));
        return;
    }
    // problemCount can exceed the slots that hold details, so the loop stops at the smaller
    // number; three problems beyond the slots give the line "3 more lines refused".
    int recorded = report.problemCount < lineProblemSlots ? report.problemCount : lineProblemSlots;
    for (int i = 0; i < recorded; ++i) {
        plainPrint(printer, "%s line %d refused: %s\n", catalogListFileName,
                   report.problems[i].line, lineFaultText(report.problems[i].fault));
    }
    if (report.problemCount > recorded) {
        plainPrint(printer, "%s: %d more lines refused\n", catalogListFileName,
                   report.problemCount - recorded);
    }
    if (report.unendedLine != 0) {
        plainPrint(printer, "%s line %d not loaded: it has no line end\n", catalogListFileName,
                   report.unendedLine);
    }
}

// The header as it was read: its counters, or why it could not be, and a
// length other than the header's 94 bytes, which a run takes as it is.
void printHeader(Program& program, PlainOutput& printer, const FileError& read) {
    if (failed(read)) {
        plainPrint(printer, "%s %s: %s\n", headerFileName, problemWords(read), fileErrorText(read));
        return;
    }
    plainPrint(printer, "%-8s %9d %8d %8d\n", "header", program.header.itemCount,
               program.header.soldCount, program.header.packCount);
    // A wrong length doesn't make the read fail, so it is measured separately.
    long long size = 0;
    FileError error = measureStoreFile(headerFileName, program.input, size);
    if (failed(error)) {
        plainPrint(printer, "%s %s: %s\n", headerFileName, problemWords(error),
                   fileErrorText(error));
        return;
    }
    // Signed, like size, so that the differences below are plain: 90 bytes leave 4 missing, 100
    // bytes leave 6 to drop.
    auto whole = static_cast<long long>(storeHeaderSize);
    if (size < whole) {
        plainPrint(
            printer,
            "%s holds %lld bytes, not %lld: the missing %lld read as zeros, and the header is "
            "written back whole\n",
            headerFileName, size, whole, whole - size);
    } else if (size > whole) {
        plainPrint(
            printer,
            "%s holds %lld bytes, not %lld: the header is its first %lld, and the %lld after "
            "them are dropped when it is written\n",
            headerFileName, size, whole, whole, size - whole);
    }
}

void printTemporaries(PlainOutput& printer) {
    TemporaryFiles found;
    FileError error = findTemporaries(found);
    if (failed(error)) {
        plainPrint(printer, "the directory cannot be read for temporary files: %s\n",
                   fileErrorText(error));
        return;
    }
    // names holds at most temporarySlots entries while count may be higher; the surplus is told as
    // a number only.
    int named = found.count < temporarySlots ? found.count : temporarySlots;
    for (int i = 0; i < named; ++i) {
        plainPrint(printer, "leftover temporary file: %s\n", found.names[i]);
    }
    if (found.count > named) {
        plainPrint(printer, "%d more leftover temporary files\n", found.count - named);
    }
}

} // namespace

int checkStore(Program& program) {
    // The header, the list and the censuses are all read through program.input, so its buffer is
    // attached before the first of them.
    attachBuffer(program.input, program.inputBuffer, sizeof program.inputBuffer);
    PlainOutput printer{&program.console};
    // The result is kept rather than acted on: a header that can't be read doesn't stop the count,
    // and its reason is printed below the total.
    FileError header = readStoreHeader(program.header, program.input);
    ListReport& report = program.listReport;
    ListStatus list = readCatalogList(program.catalogs, program.input, report);

    plainPrint(printer, "%s", tableHeading);
    CatalogCount count = countCatalogs(program, &printer, false);
    const Totals& totals = count.totals;
    // Cut to 16 bits like the header's counters, so that this row and the header's row below it
    // can be compared by eye.
    plainPrint(printer, "%-8s %9d %8d %8d\n", "total", cut16(totals.records), cut16(totals.sold),
               cut16(totals.pack));
    printHeader(program, printer, header);
    // True once the records exceed 32767; with 70000 the total row shows 4464, and this line gives
    // both numbers.
    if (totals.records != cut16(totals.records)) {
        plainPrint(printer, "the catalogs hold %lld items, %d in the header's 16 bits\n",
                   totals.records, cut16(totals.records));
    }
    printTemporaries(printer);
    printList(printer, list, report);
    printReceiptCheck(program, printer);

    bool match = !failed(header) && countersMatch(program.header, totals);
    bool complete = list == ListStatus::loaded && count.uncounted == 0;
    // Where the next purge would halt, before touching anything there: the
    // header, the list, or the first catalog it refuses.
    FileName halt{};
    // The order decides which name is given when several things are wrong: the header before the
    // list, the list before a catalog. An empty halt means that no halt was found.
    if (failed(header)) {
        makeFileName(halt, headerFileName, "");
    } else if (list != ListStatus::loaded) {
        makeFileName(halt, catalogListFileName, "");
    } else if (count.haltSlot != 0) {
        makeFileName(halt, program.catalogs.name[count.haltSlot], ".cat");
    }
    if (match && complete) {
        plainPrint(printer, "the counters match the catalogs\n");
    }
    // An unreadable header is left out here, since its counters were never compared and
    // printHeader has given the reason.
    if (!failed(header) && !match) {
        // --fix-counters sets them only from every catalog.
        plainPrint(printer, "the counters do not match the catalogs%s\n",
                   complete ? ": --fix-counters sets them to what the catalogs hold" : "");
    }
    if (!complete) {
        plainPrint(printer, "not every listed catalog could be read\n");
    }
    if (halt[0] != '\0') {
        plainPrint(printer, "a purge would stop at %s\n", halt);
    }
    if (!finishPrinting(program, printer)) {
        return exitEarly;
    }
    // halt is tested as well because a refused backup leaves both match and complete true. Output
    // that could not be finished has already ended the check early, whatever the store holds.
    return match && complete && halt[0] == '\0' ? exitComplete : exitEarly;
}
