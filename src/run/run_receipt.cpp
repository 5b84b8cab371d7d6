#include "run/run_receipt.h"

#include "run/diagnostics.h"
#include "screen/report.h"

#include <cstring>

namespace {

// The run's arguments as one line of printable text, cut to fit.
void argumentsText(char (&text)[receiptArgumentsSize], int count, const char* const* arguments) {
    std::size_t used = 0;
    for (int i = 0; i < count; ++i) {
        for (const char* p = arguments[i]; *p != '\0' && used + 1 < sizeof text; ++p) {
            bool printable = *p >= ' ' && *p <= '~';
            text[used++] = printable ? *p : '?';
        }
        if (i + 1 < count && used + 1 < sizeof text) {
            text[used++] = ' ';
        }
    }
    text[used] = '\0';
}

} // namespace

void beginRunReceipt(Program& program, ReceiptRun run, int count, const char* const* arguments) {
    attachBuffer(program.receiptStream, program.receiptBuffer, sizeof program.receiptBuffer);
    program.receipt = Receipt{};
    program.receipt.run = run;
    program.receipt.time = program.expiry.clock();
    argumentsText(program.receipt.arguments, count, arguments);
    program.previousReceipt = Receipt{};
    program.previousReceiptRead = false;
    program.receiptStarted = false;
    program.receiptBegun = true;
}

FileError receiptUnderWay(void* context, const FileTraits& traits) {
    Program& program = *static_cast<Program*>(context);
    if (program.receiptStarted) {
        return {};
    }
    ReceiptDecoding decoding = ReceiptDecoding::notAReceipt;
    FileError error = readReceipt(program.receiptStream, program.previousReceipt, decoding);
    if (failed(error) && error.failure != FileFailure::missing) {
        return error; // several receipts, or one that cannot be read: none is replaced
    }
    // In local time only now: a run that replaces nothing never converts it.
    localTimeText(program.receipt.time, program.receipt.timeText);
    program.previousReceiptThere = !failed(error);
    program.previousReceiptRead = !failed(error) && decoding == ReceiptDecoding::ok;
    Receipt underWay = program.receipt;
    underWay.state = ReceiptState::inProgress;
    LeftFiles left;
    error = writeReceipt(underWay, program.receiptStream, traits, left);
    diagnoseLeftFiles(program.diagnostics, left, receiptFileName);
    if (!failed(error)) {
        program.receiptStarted = true;
    }
    return error;
}

bool finishRunReceipt(Program& program, bool complete) {
    if (!program.receiptStarted) {
        return true;
    }
    Receipt& receipt = program.receipt;
    receipt.state = complete ? ReceiptState::complete : ReceiptState::endedEarly;
    // Nothing replaced after all: the receipt before this run still tells
    // the store's versions, and comes back; where there was none, this
    // run's goes again.
    const Receipt& written =
        receipt.count == 0 && program.previousReceiptRead ? program.previousReceipt : receipt;
    FileError error;
    LeftFiles left;
    if (receipt.count == 0 && !program.previousReceiptThere) {
        error = removeReceipt();
    } else {
        // The receipt there is this run's: its traits are kept.
        FileTraits traits;
        newFileTraits(traits);
        error = writeReceipt(written, program.receiptStream, traits, left);
    }
    diagnoseLeftFiles(program.diagnostics, left, receiptFileName);
    if (!failed(error)) {
        return true;
    }
    standardPrint(program.console, "error writing %s\n", receiptFileName);
    diagnose(program.diagnostics, receiptFileName,
             "cannot be replaced: --undo will refuse to undo this run", error);
    return false;
}
