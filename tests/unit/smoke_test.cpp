#include "run/command_line.h"

#include <gtest/gtest.h>

TEST(Smoke, Builds) { EXPECT_EQ(numericValue("30"), 30); }
