#include "run/command_line.h"

#include "store/names.h"

namespace {

bool isLeadingSpace(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

} // namespace

std::int16_t numericValue(const char* argument) {
    const char* p = argument;
    while (isLeadingSpace(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    std::uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10U + static_cast<std::uint32_t>(*p - '0');
    }
    if (negative) {
        value = 0U - value;
    }
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(value & 0xFFFFU));
}

PurgeRequest parseArguments(int count, const char* const* arguments) {
    PurgeRequest request;
    for (int i = 0; i < count; ++i) {
        const char* argument = arguments[i];
        if (equalIgnoringCase(argument, "PACK")) {
            request.pack = true;
        }
        if (equalIgnoringCase(argument, "SOLD")) {
            request.sold = true;
        }
        std::int16_t value = numericValue(argument);
        if (value != 0) {
            request.days = value;
        }
    }
    return request;
}
