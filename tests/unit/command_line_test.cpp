#include "run/command_line.h"

#include <gtest/gtest.h>

TEST(NumericValue, ReadsLeadingNumber) {
    EXPECT_EQ(numericValue("30"), 30);
}
