#include "run/check.h"

#include "run/diagnostics.h"
#include "run/plain_text.h"
#include "run/undo_run.h"
#include "screen/terminal.h"
#include "store/census.h"
#include "store/names.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The store's totals, wide, and as the header's 16 bits hold them.
struct Totals {
    long long records = 0;
    long long sold = 0;
    long long pack = 0;
    long long permanent = 0;
};

std::int16_t cut16(long long value) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(value & 0xFFFF));
}

bool countersMatch(const StoreHeader& header, const Totals& totals) {
    return header.itemCount == cut16(totals.records) && header.soldCount == cut16(totals.sold) &&
           header.packCount == cut16(totals.pack);
}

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

// Whether the lookup of a backup found what a purge would stop at.
bool backupRefused(const CatalogCensus& census) {
    return failed(census.backup) && census.backup.failure != FileFailure::missing;
}

void printCatalog(Printer& printer, const char* name, const CatalogCensus& census) {
    const char* backup = backupWord(census.backup);
    if (census.trailing > 0) {
        print(printer, "%-8s %9d %8d %8d %10d %9lld  %s\n", name, census.records, census.sold,
              census.pack, census.permanent, census.trailing, backup);
    } else {
        print(printer, "%-8s %9d %8d %8d %10d %9s  %s\n", name, census.records, census.sold,
              census.pack, census.permanent, "-", backup);
    }
    if (backupRefused(census)) {
        FileName file{};
        makeFileName(file, name, ".bak");
        print(printer, "%-8s %s: %s: %s\n", name, problemWords(census.backup), file,
              fileErrorText(census.backup));
    }
}

// The earlier slot that names the same catalog, in any case; 0: none. The
// first line that names a catalog stands for it: the others are the same
// file and are counted once.
int earlierSlotOfSameCatalog(const CatalogTable& table, int slot) {
    for (int earlier = 1; earlier < slot; ++earlier) {
        if (equalIgnoringCase(table.name[earlier], table.name[slot])) {
            return earlier;
        }
    }
    return 0;
}

// What counting the listed catalogs found.
struct CatalogCount {
    Totals totals;
    int uncounted = 0; // catalogs that could not be counted
    int stopSlot = 0;  // the first catalog at which a purge stops; 0: none
};

// Counts every catalog of the table once, printing a row for each line when
// printer is given.
CatalogCount countCatalogs(Program& program, Printer* printer, bool diagnoseFailures) {
    CatalogCount count;
    for (int slot = 1; slot <= program.catalogs.count; ++slot) {
        const char* name = program.catalogs.name[slot];
        int earlier = earlierSlotOfSameCatalog(program.catalogs, slot);
        if (earlier != 0) {
            if (printer != nullptr) {
                print(*printer, "%-8s the same file as %s above, counted once\n", name,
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
            if (backupRefused(census) && count.stopSlot == 0) {
                count.stopSlot = slot;
            }
            continue;
        }
        ++count.uncounted;
        if (count.stopSlot == 0) {
            count.stopSlot = slot;
        }
        FileName file{};
        makeFileName(file, name, ".cat");
        if (printer != nullptr) {
            print(*printer, "%-8s %s: %s: %s\n", name, problemWords(error), file,
                  fileErrorText(error));
        }
        if (diagnoseFailures) {
            diagnose(program.diagnostics, file, "cannot be read", error);
        }
    }
    return count;
}

void printList(Printer& printer, ListStatus status, const ListReport& report) {
    if (status == ListStatus::missing) {
        print(printer, "%s %s: %s\n", catalogListFileName, problemWords(report.error),
              fileErrorText(report.error));
        return;
    }
    int held = report.problemCount < lineProblemSlots ? report.problemCount : lineProblemSlots;
    for (int i = 0; i < held; ++i) {
        print(printer, "%s line %d refused: %s\n", catalogListFileName, report.problems[i].line,
              lineFaultText(report.problems[i].fault));
    }
    if (report.problemCount > held) {
        print(printer, "%s: %d more lines refused\n", catalogListFileName,
              report.problemCount - held);
    }
    if (report.unendedLine != 0) {
        print(printer, "%s line %d not loaded: it has no line end\n", catalogListFileName,
              report.unendedLine);
    }
}

// The header as it was read: its counters, or why it could not be, and a
// length other than the header's 94 bytes, which a run takes as it is.
void printHeader(Program& program, Printer& printer, const FileError& read) {
    if (failed(read)) {
        print(printer, "%s %s: %s\n", headerFileName, problemWords(read), fileErrorText(read));
        return;
    }
    print(printer, "%-8s %9d %8d %8d\n", "header", program.header.itemCount,
          program.header.soldCount, program.header.packCount);
    long long size = 0;
    FileError error = measureStoreFile(headerFileName, program.input, size);
    if (failed(error)) {
        print(printer, "%s %s: %s\n", headerFileName, problemWords(error), fileErrorText(error));
        return;
    }
    auto whole = static_cast<long long>(storeHeaderSize);
    if (size < whole) {
        print(printer,
              "%s holds %lld bytes, not %lld: the missing %lld read as zeros, and the header is "
              "written back whole\n",
              headerFileName, size, whole, whole - size);
    } else if (size > whole) {
        print(printer,
              "%s holds %lld bytes, not %lld: the header is its first %lld, and the %lld after "
              "them are dropped when it is written\n",
              headerFileName, size, whole, whole, size - whole);
    }
}

void printTemporaries(Printer& printer) {
    TemporaryFiles found;
    FileError error = findTemporaries(found);
    if (failed(error)) {
        print(printer, "the directory cannot be read for temporary files: %s\n",
              fileErrorText(error));
        return;
    }
    int named = found.count < temporarySlots ? found.count : temporarySlots;
    for (int i = 0; i < named; ++i) {
        print(printer, "leftover temporary file: %s\n", found.names[i]);
    }
    if (found.count > named) {
        print(printer, "%d more leftover temporary files\n", found.count - named);
    }
}

} // namespace

int checkStore(Program& program) {
    attachBuffer(program.input, program.inputBuffer, sizeof program.inputBuffer);
    Printer printer{program.console.held};
    FileError header = readStoreHeader(program.header, program.input);
    ListReport& report = program.listReport;
    ListStatus list = readCatalogList(program.catalogs, program.input, report);

    print(printer, "%s", tableHeading);
    CatalogCount count = countCatalogs(program, &printer, false);
    const Totals& totals = count.totals;
    print(printer, "%-8s %9d %8d %8d\n", "total", cut16(totals.records), cut16(totals.sold),
          cut16(totals.pack));
    printHeader(program, printer, header);
    if (totals.records != cut16(totals.records)) {
        print(printer, "the catalogs hold %lld items, %d in the header's 16 bits\n", totals.records,
              cut16(totals.records));
    }
    printTemporaries(printer);
    printList(printer, list, report);
    printReceiptCheck(program, printer);

    bool match = !failed(header) && countersMatch(program.header, totals);
    bool complete = list == ListStatus::loaded && count.uncounted == 0;
    // Where the next purge would stop, before touching anything there: the
    // header, the list, or the first catalog it refuses.
    FileName stop{};
    if (failed(header)) {
        makeFileName(stop, headerFileName, "");
    } else if (list != ListStatus::loaded) {
        makeFileName(stop, catalogListFileName, "");
    } else if (count.stopSlot != 0) {
        makeFileName(stop, program.catalogs.name[count.stopSlot], ".cat");
    }
    if (match && complete) {
        print(printer, "the counters match the catalogs\n");
    }
    if (!failed(header) && !match) {
        // --fix-counters sets them only from every catalog.
        print(printer, "the counters do not match the catalogs%s\n",
              complete ? ": --fix-counters sets them to what the catalogs hold" : "");
    }
    if (!complete) {
        print(printer, "not every listed catalog could be read\n");
    }
    if (stop[0] != '\0') {
        print(printer, "a purge would stop at %s\n", stop);
    }
    if (!finishPrinting(program, printer)) {
        return exitEarly;
    }
    return match && complete && stop[0] == '\0' ? exitComplete : exitEarly;
}

int fixCounters(Program& program) {
    attachBuffer(program.input, program.inputBuffer, sizeof program.inputBuffer);
    attachBuffer(program.output, program.outputBuffer, sizeof program.outputBuffer);
    FileError headerRead = readStoreHeader(program.header, program.input);
    if (failed(headerRead)) {
        diagnoseHeader(program.diagnostics, headerRead);
        return exitEarly;
    }
    ListReport& report = program.listReport;
    ListStatus list = loadCatalogList(program.catalogs, program.input, report);
    diagnoseList(program.diagnostics, list, report);
    if (list != ListStatus::loaded) {
        diagnose(program.diagnostics, headerFileName,
                 "counters not changed: the catalog list is refused");
        return exitEarly;
    }
    CatalogCount count = countCatalogs(program, nullptr, true);
    const Totals& totals = count.totals;
    if (count.uncounted != 0) {
        diagnose(program.diagnostics, headerFileName,
                 "counters not changed: not every catalog could be counted");
        return exitEarly;
    }

    StoreHeader old = program.header;
    program.header.itemCount = cut16(totals.records);
    program.header.soldCount = cut16(totals.sold);
    program.header.packCount = cut16(totals.pack);
    bool changed = !countersMatch(old, totals);
    // The header's other bytes are written as they are on disk by then.
    CounterChange change;
    change.set = true;
    change.itemCount = program.header.itemCount;
    change.soldCount = program.header.soldCount;
    change.packCount = program.header.packCount;
    StoreHeader written;
    FileError error;
    LeftFiles left;
    if (changed) {
        error = updateStoreHeader(program.header, change, program.output, written, left);
    }
    if (failed(error)) {
        diagnose(program.diagnostics, headerFileName, "cannot be replaced, counters not changed",
                 error);
    }
    diagnoseLeftFiles(program.diagnostics, left, headerFileName);
    if (failed(error) || left.count > 0) {
        return exitEarly;
    }
    Printer printer{program.console.held};
    print(printer, "%-8s %9s %9s\n", "counter", "old", "new");
    print(printer, "%-8s %9d %9d\n", "items", old.itemCount, program.header.itemCount);
    print(printer, "%-8s %9d %9d\n", "sold", old.soldCount, program.header.soldCount);
    print(printer, "%-8s %9d %9d\n", "pack", old.packCount, program.header.packCount);
    print(printer,
          changed ? "%s written with the new counters\n"
                  : "the counters were right: %s left as it was\n",
          headerFileName);
    return finishPrinting(program, printer) ? exitComplete : exitEarly;
}
