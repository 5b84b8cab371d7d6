#include "program.h"
#include "store_layout.h"

#include <gtest/gtest.h>

TEST(WholeRun, TypicalRunRewritesTheStore) {
    TempStore store;
    store.write("warelot.dat", storeHeader(14, 0, 0));
    store.write("warelot.cat", "autos,Cars and Trucks\r\npcs,Computers, Printers\r\n");
    std::string autos;
    for (int i = 0; i < 10; ++i) {
        autos += itemRecord(itemDaysAgo(i < 3 ? 40 : 5));
    }
    store.write("autos.cat", autos);
    store.write("pcs.cat", itemRecord(itemDaysAgo(1)) + itemRecord(itemDaysAgo(2)));

    RunResult run = runProgram(store.path(), {"30"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(store.read("autos.bak"), autos);
    EXPECT_EQ(store.read("autos.cat"), autos.substr(3 * layout::recordSize));
    EXPECT_EQ(headerCounts(store.read("warelot.dat")).items, 11);
    EXPECT_NE(run.err.find("Cars and Trucks                  7       3"), std::string::npos)
        << run.err;
}
