#include "ageing/request.h"

bool isRemoved(const PurgeRequest& request, const unsigned char* record, ExpiryCache& expiry) {
    if (request.days < 0 || hasPermanentMark(record)) {
        return false;
    }
    bool marked = (request.pack && hasPackMark(record)) || (request.sold && hasSoldMark(record));
    if (request.days == 0) {
        return marked;
    }
    if (!marked && (request.pack || request.sold)) {
        return false;
    }
    ItemDate date = itemDate(record);
    return isExpired(expiry, request.days, date.month, date.day, date.year);
}
