// What lives for the whole run, in one place, and how the run ends. The
// program has one Program, defined beside main; tests make their own.
#pragma once

#include "ageing/expiry.h"
#include "ageing/purge.h"
#include "ageing/undo.h"
#include "run/diagnostics.h"
#include "screen/console.h"
#include "screen/deferred_output.h"
#include "store/catalog_list.h"
#include "store/files.h"
#include "store/header.h"
#include "store/receipt.h"

#include <csignal>
#include <cstddef>

constexpr std::size_t streamBufferSize = std::size_t{256} * 1024;
constexpr std::size_t backupBufferSize = std::size_t{64} * 1024;
constexpr std::size_t receiptBufferSize = 4096;

struct Program {
    StoreHeader header;
    CatalogTable catalogs;
    Console console;
    ExpiryCache expiry;
    FileStream input;
    FileStream output;
    unsigned char inputBuffer[streamBufferSize];
    unsigned char outputBuffer[streamBufferSize];
    FileStream backup; // --undo: a catalog's backup, read beside the catalog
    FileStream receiptStream;
    unsigned char backupBuffer[backupBufferSize]; // the undo's reading of NAME.bak
    unsigned char receiptBuffer[receiptBufferSize];
    // The receipt of this run, and the one it replaces, read when this run
    // first says in its own that it is under way.
    Receipt receipt;
    Receipt previousReceipt;
    bool receiptBegun = false;        // this run keeps a receipt
    bool previousReceiptRead = false; // ... and it was one
    bool previousReceiptThere = false;
    bool receiptStarted = false;        // the receipt there says that this run is under way
    UndoOutcome undoLooks[maxCatalogs]; // --undo: every catalog looked at before any is changed
    KernelCopies kernelCopies;
    RemovedItems removed; // by the catalogs whose new version stands
    BackupsMade backups;
    const volatile std::sig_atomic_t* stop = nullptr; // set when a signal asks the run to end
    StoreLock lock;
    ListReport listReport;
    Diagnostics diagnostics;
    DeferredOutput deferred; // -q: the report, until the run's end says if it goes out
};

enum ExitStatus {
    exitComplete = 0,   // the run did all it was asked to
    exitEarly = 1,      // the run ended early; --check: the store is not as it should be
    exitWrongOption = 2 // a wrong option, or with --strict a misread argument
};
