// The run sequence: header, request, title block, catalog list, purge,
// header again, and the exit status. Every outcome of the steps below is
// turned into its message and the exit status here, and nowhere else.
#pragma once

#include "ageing/expiry.h"
#include "ageing/purge.h"
#include "ageing/request.h"
#include "screen/console.h"
#include "store/catalog_list.h"
#include "store/files.h"
#include "store/header.h"

#include <csignal>
#include <cstddef>

constexpr std::size_t streamBufferSize = std::size_t{256} * 1024;

// What lives for the whole run, in one place. The program has one of these;
// tests make their own.
struct Program {
    StoreHeader header;
    CatalogTable catalogs;
    Console console;
    ExpiryCache expiry;
    FileStream input;
    FileStream output;
    unsigned char inputBuffer[streamBufferSize];
    unsigned char outputBuffer[streamBufferSize];
    KernelCopies kernelCopies;
    const volatile std::sig_atomic_t* stop = nullptr; // set when a signal asks the run to end
};

enum ExitStatus { exitComplete = 0, exitEarly = 1 };

// Purges the loaded catalogs in the table's order, through the program's
// streams as they are attached: a report line for each, or the message of
// the first that fails, which ends the purge, as a signal does. True when
// every catalog is done; removedAny tells whether the counters went down.
bool purgeStore(Program& program, const PurgeRequest& request, bool& removedAny);

// Runs the utility with the arguments after the program name; the console
// must have been started. Returns the exit status.
int runLotager(Program& program, int count, const char* const* arguments);
