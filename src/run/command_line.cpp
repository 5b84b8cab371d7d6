#include "run/command_line.h"

#include "run/shown_byte.h"
#include "run/text_out.h"

#include "store/names.h"

#include <cstring>

namespace {

bool isLeadingSpace(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isKeyword(const char* argument) {
    return equalIgnoringCase(argument, "PACK") || equalIgnoringCase(argument, "SOLD");
}

const char* dayWord(int days) {
    return days == 1 || days == -1 ? "day" : "days";
}

// The last argument with a non-zero value, which gives the days; -1 for
// none.
int lastDayCount(int count, const char* const* arguments) {
    int last = -1;
    for (int i = 0; i < count; ++i) {
        if (numericValue(arguments[i]) != 0) {
            last = i;
        }
    }
    return last;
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
    for (; isDigit(*p); ++p) {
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

ArgumentReading readArgument(const char* argument) {
    ArgumentReading reading;
    reading.value = numericValue(argument);
    reading.keyword = isKeyword(argument);
    const char* p = argument;
    while (isLeadingSpace(*p)) {
        ++p;
    }
    const char* sign = p;
    bool negative = *p == '-';
    if (*p == '+' || *p == '-') {
        ++p;
    }
    reading.number = isDigit(*p);
    if (!reading.number) {
        return reading;
    }
    reading.leadingSpace = sign != argument;
    // The magnitude as written, kept from growing once it is past every
    // 16-bit value; the 32-bit wrap-around of the rules plays no part in it.
    constexpr long beyond = 32769;
    long magnitude = 0;
    for (; isDigit(*p); ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > beyond) {
            magnitude = beyond;
        }
    }
    reading.outOfRange = magnitude > (negative ? 32768 : 32767);
    reading.trailing = *p != '\0';
    return reading;
}

bool isMisread(const ArgumentReading& reading) {
    if (reading.keyword) {
        return false;
    }
    return !reading.number || reading.leadingSpace || reading.trailing || reading.outOfRange;
}

bool misreadingText(int count, const char* const* arguments, int index, bool refusing,
                    char (&out)[misreadingTextSize]) {
    ArgumentReading reading = readArgument(arguments[index]);
    int last = lastDayCount(count, arguments);
    bool replaced = reading.value != 0 && index != last;
    if (!isMisread(reading) && !replaced) {
        return false;
    }
    TextOut text{out, sizeof out};
    out[0] = '\0';
    put(text, refusing ? "would be read as " : "read as ");
    int value = reading.value;
    if (!reading.number) {
        put(text, "0, no keyword: neither a number nor PACK or SOLD");
        return true;
    }
    if (value == 0) {
        put(text, "0, no day count");
    } else {
        putFormatted(text, "%d %s%s", value, dayWord(value), replaced ? ", not used" : "");
    }
    const char* separator = ": ";
    if (reading.leadingSpace) {
        putFormatted(text, "%sthe white space before the number is skipped", separator);
        separator = "; ";
    }
    if (reading.outOfRange) {
        putFormatted(text, "%sthe number is cut to 16 bits", separator);
        separator = "; ";
    }
    if (reading.trailing) {
        putFormatted(text, "%sthe characters after the number are ignored", separator);
        separator = "; ";
    }
    if (replaced) {
        char winner[quotedArgumentSize];
        quoteArgument(arguments[last], winner);
        int days = numericValue(arguments[last]);
        putFormatted(text, "%sthe last day count, %s, gives %d %s", separator, winner, days,
                     dayWord(days));
    }
    return true;
}

void quoteArgument(const char* argument, char (&out)[quotedArgumentSize]) {
    std::size_t used = 0;
    out[used++] = '\'';
    std::size_t i = 0;
    for (; argument[i] != '\0' && i < shownArgumentBytes; ++i) {
        ShownByte shown;
        std::size_t length = showByte(static_cast<unsigned char>(argument[i]), shown);
        std::memcpy(out + used, shown, length);
        used += length;
    }
    if (argument[i] != '\0') {
        std::memcpy(out + used, "...", 3);
        used += 3;
    }
    out[used++] = '\'';
    out[used] = '\0';
}
