// What a purge is asked to remove, and the removal rule that decides it for
// each item.
#pragma once

#include "ageing/expiry.h"
#include "store/item_record.h"

#include <cstdint>

struct PurgeRequest {
    std::int16_t days = 0; // age in days; 0: age plays no part; negative: nothing goes
    bool pack = false;     // items with the pack mark go (old ones, for a day count)
    bool sold = false;     // items with the sold mark go, likewise
};

// The removal rule for one record: old enough (for a positive day count) and
// carrying a mark asked for (when any is), and never a permanent item.
// record: the record's bytes, wherever they lie.
bool isRemoved(const PurgeRequest& request, const unsigned char* record, ExpiryCache& expiry);
