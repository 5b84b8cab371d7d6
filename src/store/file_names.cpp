// The file services that every system shares: store names and how they are
// found without regard to case, the temporary names, and the words for a
// failure. Below them, the system's own calls (store/file_system.h).
#include "store/file_system.h"
#include "store/files.h"
#include "store/names.h"

#include <cstdio>
#include <cstring>

namespace {

struct NameScan {
    const char* wanted;
    std::size_t length;
    FileName& match;
    int& matches;
};

void noteIfMatching(const char* name, void* context) {
    NameScan& scan = *static_cast<NameScan*>(context);
    if (std::strlen(name) == scan.length && equalIgnoringCase(name, scan.wanted)) {
        ++scan.matches;
        std::memcpy(scan.match, name, scan.length + 1);
    }
}

// Scans the directory for entries that match the name without regard to
// case: how many, and the spelling of the last one. ("." and "..", which
// the scan passes over, are no store name.)
FileError scanDirectory(const char* wanted, FileName& match, int& matches) {
    matches = 0;
    std::size_t length = std::strlen(wanted);
    if (length >= fileNameSize) {
        return {}; // no DOS name is this long, and match could not hold it
    }
    NameScan scan{wanted, length, match, matches};
    return listDirectory(noteIfMatching, &scan);
}

// The first temporary name "TMP<n>.$$$" from number on that no entry
// matches without regard to case.
FileError freeTemporaryName(int& number, FileName& name) {
    for (; number <= 99999; ++number) {
        char base[16];
        if (std::snprintf(base, sizeof base, "TMP%d", number) < 0) {
            return ioError("");
        }
        makeFileName(name, base, ".$$$");
        FileError error = findAnySpelling(name);
        if (error.failure == FileFailure::missing) {
            return {};
        }
        if (failed(error)) {
            return error;
        }
    }
    return refusal(FileFailure::nameTaken, "TMP99999.$$$");
}

} // namespace

FileError refusal(FileFailure failure, const char* file, long long code) {
    FileError error;
    error.failure = failure;
    error.code = static_cast<int>(code);
    makeFileName(error.file, file, "");
    return error;
}

bool makeFileName(FileName& name, const char* base, const char* extension) {
    std::size_t baseLength = std::strlen(base);
    std::size_t extensionLength = std::strlen(extension);
    if (baseLength + extensionLength >= fileNameSize) {
        name[0] = '\0';
        return false;
    }
    std::memcpy(name, base, baseLength);
    std::memcpy(name + baseLength, extension, extensionLength + 1);
    return true;
}

namespace {

// The words of a reason of the store's own, where it stands alone (an
// ambiguous name, a link, an owner that cannot be kept); null for a
// failure that the system's words describe.
const char* storeReasonText(FileFailure failure) {
    switch (failure) {
    case FileFailure::severalFiles:
        return "several files match this name";
    case FileFailure::symbolicLink:
        return "is a symbolic link";
    case FileFailure::ownerNotKept:
        return "its owner and group cannot be kept "
               "(run lotager as the store's owner or as root)";
    case FileFailure::unchangeable:
        return "it is immutable or append-only";
    case FileFailure::readOnly:
    case FileFailure::deviceName:
        return systemReasonText(failure);
    case FileFailure::keptChanging:
        return "it kept changing while it was purged";
    case FileFailure::keptChangingHeader:
        return "it kept changing while it was written";
    case FileFailure::none:
    case FileFailure::missing:
    case FileFailure::nameTaken:
    case FileFailure::notAFile:
    case FileFailure::linksRefused:
    case FileFailure::storeBusy:
    case FileFailure::noLocks:
    case FileFailure::stopped:
    case FileFailure::system:
        break;
    }
    return nullptr;
}

} // namespace

bool isStoreReason(const FileError& error) {
    return storeReasonText(error.failure) != nullptr;
}

const char* fileErrorText(const FileError& error) {
    const char* text = storeReasonText(error.failure);
    return text != nullptr ? text : systemErrorText(error.code);
}

FileError findFile(const char* wanted, FileName& actual) {
    FileName match{};
    int matches = 0;
    FileError error = scanDirectory(wanted, match, matches);
    if (failed(error)) {
        return error;
    }
    if (matches == 0) {
        error = refusal(FileFailure::missing, wanted);
        error.code = missingFileCode(); // for the system's words
        return error;
    }
    if (matches > 1) {
        return refusal(FileFailure::severalFiles, wanted);
    }
    std::memcpy(actual, match, fileNameSize);
    return {};
}

FileError findAnySpelling(const char* name) {
    FileName match{};
    int matches = 0;
    FileError error = scanDirectory(name, match, matches);
    if (failed(error) || matches > 0) {
        return error;
    }
    error = refusal(FileFailure::missing, name);
    error.code = missingFileCode();
    return error;
}

FileError openExisting(FileStream& stream, const char* wanted, FileName& actual) {
    FileError error = findFile(wanted, actual);
    if (failed(error)) {
        return error;
    }
    return openForReading(stream, actual);
}

FileError createTemporary(FileStream& stream, FileName& name, const FileTraits& traits) {
    for (int number = 1;; ++number) {
        FileError error = freeTemporaryName(number, name);
        if (failed(error)) {
            return error;
        }
        error = createExclusive(stream, name, traits);
        if (error.failure != FileFailure::nameTaken) {
            return error;
        }
    }
}

FileError linkToTemporary(const char* existing, FileName& name) {
    for (int number = 1;; ++number) {
        FileError error = freeTemporaryName(number, name);
        if (failed(error)) {
            return error;
        }
        error = linkFile(existing, name);
        if (error.failure != FileFailure::nameTaken) {
            return error;
        }
    }
}

FileError moveToTemporary(const char* from, FileName& name) {
    FileError error;
    for (int number = 1;; ++number) {
        error = freeTemporaryName(number, name);
        if (failed(error)) {
            break; // no name free, or the directory could not be read
        }
        error = createEmpty(name);
        if (error.failure != FileFailure::nameTaken) {
            break;
        }
    }
    if (failed(error)) {
        name[0] = '\0';
        return error;
    }
    error = renameFile(from, name);
    if (failed(error) && !failed(removeFile(name))) {
        name[0] = '\0';
    }
    return error;
}

bool sameVersion(const FileVersion& one, const FileVersion& other, bool withStatusTime) {
    return one.volume == other.volume && one.index == other.index && one.size == other.size &&
           one.modified == other.modified && (!withStatusTime || one.changed == other.changed);
}
