#include "run/run.h"

#include "ageing/purge.h"
#include "run/command_line.h"
#include "screen/report.h"

namespace {

bool stopRequested(const Program& program) {
    return program.stop != nullptr && *program.stop != 0;
}

// Says what became of a catalog: its report line, or the message of its
// failure. False when the run must end there.
bool reportCatalog(Console& console, const CatalogOutcome& outcome, const char* title) {
    switch (outcome.status) {
    case PurgeStatus::done:
        writeCatalogLine(console, title, outcome.kept, outcome.deleted);
        return true;
    case PurgeStatus::readFailed:
        standardPrint(console, "error opening %s\n", outcome.file);
        return false;
    case PurgeStatus::writeFailed:
        standardPrint(console, "error writing %s\n", outcome.file);
        return false;
    case PurgeStatus::interrupted:
        break;
    }
    return false;
}

// Writes the header back; a failure is reported on standard output.
bool saveHeader(Program& program) {
    if (writeStoreHeader(program.header, program.output) == HeaderStatus::ok) {
        return true;
    }
    standardPrint(program.console, "error writing %s\n", headerFileName);
    return false;
}

} // namespace

bool purgeStore(Program& program, const PurgeRequest& request, bool& removedAny) {
    removedAny = false;
    PurgeWork work{program.input, program.output, program.expiry, program.stop,
                   &program.kernelCopies};
    for (int slot = 1; slot <= program.catalogs.count; ++slot) {
        if (stopRequested(program)) {
            return false;
        }
        CatalogOutcome outcome =
            purgeCatalog(request, program.catalogs, slot, program.header, work);
        removedAny = removedAny || (outcome.replaced && outcome.deleted > 0);
        if (!reportCatalog(program.console, outcome, program.catalogs.title[slot])) {
            return false;
        }
    }
    return true;
}

int runLotager(Program& program, int count, const char* const* arguments) {
    char version[versionTextSize];
    versionText(revisionKeyword, version);
    attachBuffer(program.input, program.inputBuffer, sizeof program.inputBuffer);
    attachBuffer(program.output, program.outputBuffer, sizeof program.outputBuffer);

    // The header comes first, before the command line is looked at and
    // before anything is drawn.
    if (readStoreHeader(program.header, program.input) != HeaderStatus::ok) {
        writeHeaderMissing(program.console);
        return exitEarly;
    }

    PurgeRequest request = parseArguments(count, arguments);
    drawTitleBlock(program.console, request.days, version);
    if (count == 0) {
        standardPrint(program.console, "usage: LOTAGER #\n");
        standardPrint(program.console, "# = deletes items older than this days old\n");
        return exitEarly;
    }

    if (loadCatalogList(program.catalogs, program.input) != ListStatus::loaded) {
        return exitEarly;
    }

    bool removedAny = false;
    if (!purgeStore(program, request, removedAny)) {
        // The counters of the catalogs rewritten before the early end are
        // saved, so that the header goes on matching them.
        if (removedAny) {
            saveHeader(program);
        }
        return exitEarly;
    }
    return saveHeader(program) ? exitComplete : exitEarly;
}
