// Output deferred until the run knows how it ends (-q): what a console
// without a terminal would have written to standard error (the rows that
// scroll off, then the final screen) and to standard output (its text and
// the plain reports), each in its order.
#pragma once

#include "process/process.h"

#include <cstddef>

constexpr std::size_t deferredTextSize = std::size_t{32} * 1024;

struct DeferredText {
    char text[deferredTextSize] = {};
    std::size_t used = 0;
    bool cut = false; // some did not fit, and what came after it was dropped
};

struct DeferredOutput {
    DeferredText error;
    DeferredText output;
};

// Adds text whole, or, when it does not fit, nothing from there on.
void deferText(DeferredText& deferred, const char* text, std::size_t length);

// Writes what was deferred, standard error's part first, so that a mail of both
// streams reads as the screen did, and forgets it. The answer is standard
// output's: whether it took its part, and if not, why; standard error's part is the
// screen, and as for a screen written there as the run goes, a failure
// there has nowhere to be told.
[[nodiscard]] StreamResult writeDeferredOutput(DeferredOutput& deferred);
