// --fix-counters: the header's counters set to what the catalogs hold.
#include "run/check.h"
#include "run/check_count.h"
#include "run/diagnostics.h"
#include "store/header.h"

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
    PlainOutput printer{&program.console};
    plainPrint(printer, "%-8s %9s %9s\n", "counter", "old", "new");
    plainPrint(printer, "%-8s %9d %9d\n", "items", old.itemCount, program.header.itemCount);
    plainPrint(printer, "%-8s %9d %9d\n", "sold", old.soldCount, program.header.soldCount);
    plainPrint(printer, "%-8s %9d %9d\n", "pack", old.packCount, program.header.packCount);
    plainPrint(printer,
               changed ? "%s written with the new counters\n"
                       : "the counters were right: %s left as it was\n",
               headerFileName);
    return finishPrinting(program, printer) ? exitComplete : exitEarly;
}
