#include "sample_stores.h"

#include "store_layout.h"

void writeOldStore(const TempStore& store) {
    store.write("warelot.dat", storeHeader(3, 1, 1));
    store.write("warelot.cat", "autos,Cars and Trucks\r\n");
    store.write("autos.cat", itemRecord(itemDaysAgo(400)) + itemRecord(itemDaysAgo(1)) +
                                 itemRecord(itemDaysAgo(500)));
    store.write("autos.bak", itemRecord(itemDaysAgo(900)));
    ageEntries(store.path());
}

std::string purgeableRecords() {
    Item old = itemDaysAgo(60);
    Item older = itemDaysAgo(45);
    older.sold = 1;
    older.fill = 'o';
    Item recent = itemDaysAgo(3);
    recent.fill = 'r';
    return records({old, recent, older});
}

std::string purgedRecords() {
    Item recent = itemDaysAgo(3);
    recent.fill = 'r';
    return records({recent});
}
