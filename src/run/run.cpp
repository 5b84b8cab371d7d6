#include "run/run.h"

#include "ageing/purge.h"
#include "run/command_line.h"
#include "screen/report.h"

namespace {

// Writes the header back; a failure is reported on standard output.
bool saveHeader(Program& program) {
    if (writeStoreHeader(program.header, program.output) == HeaderStatus::ok) {
        return true;
    }
    standardPrint(program.console, "error writing %s\n", headerFileName);
    return false;
}

} // namespace

int runLotager(Program& program, int count, const char* const* arguments) {
    char version[versionTextSize];
    versionText(revisionKeyword, version);
    attachBuffer(program.input, program.inputBuffer, sizeof program.inputBuffer);
    attachBuffer(program.output, program.outputBuffer, sizeof program.outputBuffer);

    // The header comes first, before the command line is looked at and
    // before anything is drawn.
    if (!headerExists() || readStoreHeader(program.header, program.input) != HeaderStatus::ok) {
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

    if (loadCatalogList(program.catalogs, program.line, program.input) != ListStatus::loaded) {
        return exitEarly;
    }

    PurgeWork work{&program.record, &program.input, &program.output, &program.expiry, program.stop};
    bool removedAny = false;
    PurgeStatus purged =
        purgeCatalogs(request, program.catalogs, program.header, program.console, work, removedAny);
    if (purged != PurgeStatus::done) {
        // The counters of the catalogs rewritten before the early end are
        // saved, so that the header goes on matching them.
        if (removedAny) {
            saveHeader(program);
        }
        return exitEarly;
    }
    return saveHeader(program) ? exitComplete : exitEarly;
}
