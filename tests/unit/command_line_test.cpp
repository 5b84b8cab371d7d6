#include "run/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

struct NumericCase {
    const char* argument;
    std::int16_t value;
};

TEST(NumericValue, ReadsTheLeadingNumberInSixteenBits) {
    const NumericCase cases[] = {
        {"30", 30},
        {"0", 0},
        {"+5", 5},
        {"-3", -3},
        {"12abc", 12},
        {"SOLD", 0},
        {"", 0},
        {"-", 0},
        {"+-5", 0},
        {"- 5", 0},
        {"5 6", 5},
        {" \t\n\v\f\r7", 7}, // blank and the control characters 9 to 13 are skipped
        {"\x08"
         "7",
         0}, // backspace is not white space
        {"\x0e"
         "7",
         0},
        {"32767", 32767},
        {"32768", -32768},
        {"65535", -1},
        {"65536", 0},
        {"65566", 30},
        {"-32769", 32767},
        {"4294967295", -1},
        {"4294967296", 0}, // wraps in 32 bits
        {"4294967326", 30},
        {"000000000000000000042", 42},
        {"99999999999999999999", -1}, // 0x630FFFFF after the wrap
    };
    for (const NumericCase& c : cases) {
        EXPECT_EQ(numericValue(c.argument), c.value) << '"' << c.argument << '"';
    }
}

struct ArgumentsCase {
    std::vector<const char*> arguments;
    std::int16_t days;
    bool pack;
    bool sold;
};

TEST(ParseArguments, KeywordsAnywhereAndTheLastNonZeroNumberWins) {
    const ArgumentsCase cases[] = {
        {{}, 0, false, false},
        {{"30"}, 30, false, false},
        {{"30", "SOLD"}, 30, false, true},
        {{"sold", "30"}, 30, false, true},
        {{"30", "10"}, 10, false, false},
        {{"30", "0"}, 30, false, false},
        {{"30", "abc"}, 30, false, false},
        {{"Pack"}, 0, true, false},
        {{"pAcK", "7", "SoLd"}, 7, true, true},
        {{"65536"}, 0, false, false},
        {{"65535"}, -1, false, false},
        {{"12abc"}, 12, false, false},
        {{"SOLDX"}, 0, false, false},
        {{"PACKS", "SOL", " SOLD"}, 0, false, false},
        {{"-5", "pack", "pack"}, -5, true, false},
    };
    for (const ArgumentsCase& c : cases) {
        std::string shown;
        for (const char* argument : c.arguments) {
            shown += std::string(" \"") + argument + '"';
        }
        PurgeRequest request =
            parseArguments(static_cast<int>(c.arguments.size()), c.arguments.data());
        EXPECT_EQ(request.days, c.days) << shown;
        EXPECT_EQ(request.pack, c.pack) << shown;
        EXPECT_EQ(request.sold, c.sold) << shown;
    }
}

} // namespace
