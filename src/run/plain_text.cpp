#include "run/plain_text.h"

#include "run/diagnostics.h"
#include "screen/terminal.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

void print(Printer& printer, const char* format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (printer.failed || length < 0) {
        return;
    }
    std::size_t size = static_cast<std::size_t>(length) < sizeof line
                           ? static_cast<std::size_t>(length)
                           : sizeof line - 1;
    if (printer.held != nullptr) {
        holdText(printer.held->output, line, size);
    } else if (!writePlainOutput(line, size)) {
        printer.failed = true;
        printer.error = errno;
    }
}

bool finishPrinting(Program& program, Printer& printer) {
    if (!printer.failed) {
        return true;
    }
    bool stopped = program.stop != nullptr && *program.stop != 0 && printer.error == EAGAIN;
    if (stopped) {
        diagnoseCutShort(program.diagnostics);
    } else {
        diagnoseOutside(program.diagnostics, "standard output", "cannot be written",
                        std::strerror(printer.error));
    }
    return false;
}
