#include "run/run.h"

#include "ageing/purge.h"
#include "run/command_line.h"
#include "screen/report.h"

namespace {

// Saves the counters of the catalogs rewritten before an early end, so that
// the header goes on matching them.
void saveHeaderAfterEarlyEnd(Program& program, bool removedAny) {
    if (!removedAny) {
        return;
    }
    if (writeStoreHeader(program.header, program.output) != HeaderStatus::ok) {
        standardPrint(program.console, "error writing %s\n", headerFileName);
    }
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
        saveHeaderAfterEarlyEnd(program, removedAny);
        return exitEarly;
    }

    if (writeStoreHeader(program.header, program.output) != HeaderStatus::ok) {
        standardPrint(program.console, "error writing %s\n", headerFileName);
        return exitEarly;
    }
    return exitComplete;
}
