#include "run/plain_text.h"

#include "process/process.h"
#include "run/diagnostics.h"

#include "stop_request.h"

#include <cerrno>
#include <cstring>

bool finishPrinting(Program& program, PlainOutput& printer) {
    if (!printer.failed) {
        return true;
    }
    bool stopped = stopRequested(program.stop) && printer.error == EAGAIN;
    if (stopped) {
        diagnoseCutShort(program.diagnostics);
    } else {
        diagnoseOutside(program.diagnostics, "standard output", "cannot be written",
                        std::strerror(printer.error));
    }
    return false;
}
