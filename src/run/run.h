// The run sequence: header, request, title block, catalog list, purge,
// header again, and the exit status.
#pragma once

#include "ageing/expiry.h"
#include "screen/console.h"
#include "store/catalog_list.h"
#include "store/files.h"
#include "store/header.h"
#include "store/item_record.h"

#include <csignal>
#include <cstddef>

constexpr std::size_t streamBufferSize = std::size_t{256} * 1024;

// Everything the run keeps, in one place. The program has one of these;
// tests make their own.
struct Program {
    StoreHeader header;
    CatalogTable catalogs;
    ItemRecord record;
    LineBuffer line;
    Console console;
    ExpiryCache expiry;
    FileStream input;
    FileStream output;
    unsigned char inputBuffer[streamBufferSize];
    unsigned char outputBuffer[streamBufferSize];
    const volatile std::sig_atomic_t* stop = nullptr; // set when a signal asks the run to end
};

enum ExitStatus { exitComplete = 0, exitEarly = 1 };

// Runs the utility with the arguments after the program name; the console
// must have been started. Returns the exit status.
int runLotager(Program& program, int count, const char* const* arguments);
