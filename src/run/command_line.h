// The command line: a number of days and the keywords PACK and SOLD, turned
// into a purge request.
#pragma once

#include "ageing/request.h"

#include <cstdint>

// The argument's leading decimal integer, read in 32 bits with wrap-around
// and cut to its low 16 bits; 0 for an argument that starts with no number.
std::int16_t numericValue(const char* argument);

// Looks at every argument in turn: the keywords switch their flag on, and
// the last argument with a non-zero value gives the days.
PurgeRequest parseArguments(int count, const char* const* arguments);
