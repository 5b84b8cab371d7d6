/*
 * Collects a quiet run's text in two fixed buffers, then writes both out and empties them.
 */
#include "screen/deferred_output.h"

#include "process/process.h"

#include <cstring>

void deferText(DeferredText& deferred, const char* text, std::size_t length) {
    // Comparing with the room left keeps a huge length from wrapping a sum; once cut, even a short
    // text is refused, so no gap can open.
    if (deferred.cut || length > sizeof deferred.text - deferred.used) {
        deferred.cut = true;
        return;
    }
    std::memcpy(deferred.text + deferred.used, text, length);
    deferred.used += length;
}

StreamResult writeDeferredOutput(DeferredOutput& deferred) {
    // Standard error's failure has nowhere to be told (see the header).
    static_cast<void>(writePlainError(deferred.error.text, deferred.error.used));
    StreamResult written = writePlainOutput(deferred.output.text, deferred.output.used);
    deferred.error.used = 0;
    deferred.output.used = 0;
    return written;
}
