// What a new version of a file keeps of the old one on POSIX, as the file
// services hold it inside a FileTraits: the owner and group, the permission
// bits and the access ACL (kept as the file system's extended attribute
// holds it). Only the POSIX file services and their tests look at it.
#pragma once

#include "store/file_values.h"

#include <cstddef>

constexpr std::size_t aclCapacity = 4 + 8 * 128; // an ACL of up to 128 entries

struct PosixTraits {
    unsigned mode = 0; // permission bits
    unsigned owner = 0;
    unsigned group = 0;
    bool hasOwner = false;   // a new file (none before it) keeps the runner's
    std::size_t aclSize = 0; // 0: no ACL beyond the permission bits
    unsigned char acl[aclCapacity] = {};
};
inline PosixTraits posixTraits(const FileTraits& traits) {
    return systemTraits<PosixTraits>(traits);
}

// The traits of a file with the permission bits and the runner's own owner
// (none given), as a new file has them.
inline FileTraits traitsWithMode(unsigned mode) {
    PosixTraits posix;
    posix.mode = mode;
    return fileTraits(posix);
}
