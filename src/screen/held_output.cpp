/*
 * Gathers error and output text in separate buffers, then writes the error part first and empties
 * both.
 */
#include "screen/held_output.h"

#include "process/process.h"

#include <cstring>

void holdText(HeldText& held, const char* text, std::size_t length) {
    // An exact fit is taken; the first text too long shuts the buffer.
    if (held.cut || length > sizeof held.text - held.used) {
        held.cut = true;
        return;
    }
    std::memcpy(held.text + held.used, text, length);
    held.used += length;
}

bool writeHeldOutput(HeldOutput& held) {
    writePlainError(held.error.text, held.error.used);
    bool written = writePlainOutput(held.output.text, held.output.used);
    held.error.used = 0;
    held.output.used = 0;
    return written;
}
