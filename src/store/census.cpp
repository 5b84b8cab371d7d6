#include "store/census.h"

#include "store/item_record.h"
#include "store/names.h"

#include <cstring>

namespace {

void noteTemporary(const char* name, void* context) {
    if (!isTemporaryName(name)) {
        return;
    }
    auto& found = *static_cast<TemporaryFiles*>(context);
    if (found.count < temporarySlots) {
        makeFileName(found.names[found.count], name, "");
    }
    ++found.count;
}

} // namespace

FileError countCatalog(const char* base, FileStream& stream, CatalogCensus& census) {
    census = CatalogCensus{};
    FileName file{};
    FileName actual{};
    // A listed name has at most 8 characters, so both names fit.
    makeFileName(file, base, ".cat");
    FileError error = openExisting(stream, file, actual);
    if (failed(error)) {
        return error;
    }
    ItemRecord record;
    ReadStatus status = ReadStatus::whole;
    while ((status = readItemRecord(stream, record)) == ReadStatus::whole) {
        ++census.records;
        census.sold += hasSoldMark(record.image) ? 1 : 0;
        census.pack += hasPackMark(record.image) ? 1 : 0;
        census.permanent += hasPermanentMark(record.image) ? 1 : 0;
    }
    long long size = 0;
    error = status == ReadStatus::failed ? stream.error : openFileSize(stream, size);
    closeAfterReading(stream);
    if (failed(error)) {
        return error;
    }
    long long whole =
        static_cast<long long>(census.records) * static_cast<long long>(itemRecordSize);
    census.trailing = size > whole ? size - whole : 0;

    FileName backup{};
    makeFileName(file, base, ".bak");
    census.backup = findFile(file, backup);
    return {};
}

FileError measureStoreFile(const char* name, FileStream& stream, long long& size) {
    FileName actual{};
    FileError error = openExisting(stream, name, actual);
    if (failed(error)) {
        return error;
    }
    error = openFileSize(stream, size);
    closeAfterReading(stream);
    return error;
}

bool isTemporaryName(const char* name) {
    // "TMP", one to five digits, ".$$$", compared without regard to case.
    if (asciiLower(name[0]) != 't' || asciiLower(name[1]) != 'm' || asciiLower(name[2]) != 'p') {
        return false;
    }
    std::size_t digits = 0;
    while (name[3 + digits] >= '0' && name[3 + digits] <= '9') {
        ++digits;
    }
    return digits >= 1 && digits <= 5 && std::strcmp(name + 3 + digits, ".$$$") == 0;
}

FileError findTemporaries(TemporaryFiles& found) {
    found = TemporaryFiles{};
    return listDirectory(noteTemporary, &found);
}
