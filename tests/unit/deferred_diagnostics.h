// The diagnostics that an in-process run deferred, as they would go to
// standard error.
#pragma once

#include "run/diagnostics.h"

#include <cstddef>
#include <string>

inline std::string deferredDiagnostics(const Diagnostics& diagnostics) {
    std::string text;
    sendDiagnostics(
        diagnostics,
        [](const char* piece, std::size_t length, void* into) {
            static_cast<std::string*>(into)->append(piece, length);
            return true;
        },
        &text);
    return text;
}
