// The receipt of a purge or an undo (store/receipt.h) as the run keeps it:
// begun with the run, said to be under way before the first catalog's old
// version becomes its backup, and written at the run's end with what the
// run replaced. A run that replaces no catalog with items removed (a dry
// run, --check, a steady run) leaves the receipt as it was.
#pragma once

#include "run/program.h"

// The run's receipt, nothing written yet: what run, when (the expiry
// clock), with which arguments.
void beginRunReceipt(Program& program, ReceiptRun run, int count, const char* const* arguments);

// Called (as PurgeWork::beforeBackup) before a catalog's old version
// becomes its backup: the first time, the receipt there is read and kept,
// then replaced by this run's, which says that the run is under way, so
// that a run killed from here on leaves a receipt that --undo refuses
// whole. The first receipt takes the catalog's traits. The context is the
// Program.
FileError receiptUnderWay(void* context, const FileTraits& traits);

// At the end of a run that began its receipt: the receipt of what the run
// replaced, complete or ended early; where it replaced nothing after all,
// the receipt before it back. False, with "error writing lotager.rcp" and
// the reason, when it could not be written.
bool finishRunReceipt(Program& program, bool complete);
