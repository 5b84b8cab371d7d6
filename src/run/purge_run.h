// The run sequence of a purge and of a dry run: header, request, title
// block, catalog list, the purge of every catalog, header again, and the
// exit status. Every outcome of these steps is turned into its message and
// the exit status here, and nowhere else.
#pragma once

#include "ageing/request.h"
#include "run/options.h"
#include "run/program.h"

// How the command line's options set a purge run: the one value that
// carries them from the options to the purge of every catalog. A new mode
// or limit of the purge is a field here, set from the options in
// purgeSettingsFor (locked_run.cpp).
struct PurgeSettings {
    bool dryRun = false;     // -n: the whole run, writing nothing
    DeleteLimit deleteLimit; // --max-delete: the most a purge may remove
};

// How the purge of the listed catalogs ended.
struct PurgeEnd {
    bool complete = false;    // every catalog done
    bool removedAny = false;  // the counters went down
    bool interrupted = false; // a signal ended it
    int done = 0;             // catalogs whose report line was written
    int unreached = 0;        // the first catalog it did not come to, 0: none
};

// Purges the loaded catalogs in the table's order, through the program's
// streams as they are attached: a report line for each, or the message of
// the first that fails, which ends the purge, as a signal does. The
// in-memory header's counters follow each catalog whose new version
// stands. A dry run reports the same lines and writes nothing.
PurgeEnd purgeCatalogs(Program& program, const PurgeRequest& request,
                       const PurgeSettings& settings);

// Writes the header back: the header as it is on disk by then, lowered by
// program.removed (an undo's, negative: raised). A failure is reported on
// standard output, and its reason on standard error; false then.
bool saveHeader(Program& program);

// Runs a purge with the arguments after the program name; the console must
// have been started. Returns the exit status. A
// dry run is the same run without a single write: the same checks, screen,
// messages and exit status wherever they can be known without writing, and
// a last line that says that nothing was changed. With a limit set, the
// store is read first as a dry run reads it, without a word on the screen:
// a purge that would remove more than the limit allows is not made, and the
// run shows the dry run's report instead, then ends with status 1; a dry
// run over the limit ends with status 1 after its report.
int runPurge(Program& program, const PurgeSettings& settings, int count,
             const char* const* arguments);
