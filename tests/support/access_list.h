// POSIX access ACLs on test files, written and read as the extended
// attribute "system.posix_acl_access" that holds them (no libacl): enough to
// give a file an entry for one more user and to compare two files' lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <sys/xattr.h>

namespace accesslist {

inline void putEntry(std::string& value, std::uint16_t tag, std::uint16_t permissions,
                     std::uint32_t id) {
    const unsigned char bytes[8] = {
        static_cast<unsigned char>(tag & 0xFF),
        static_cast<unsigned char>(tag >> 8),
        static_cast<unsigned char>(permissions & 0xFF),
        static_cast<unsigned char>(permissions >> 8),
        static_cast<unsigned char>(id & 0xFF),
        static_cast<unsigned char>((id >> 8) & 0xFF),
        static_cast<unsigned char>((id >> 16) & 0xFF),
        static_cast<unsigned char>(id >> 24),
    };
    value.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The list of a file of mode 0640 that also lets the user read it: owner
// read and write, that user read, owning group read, mask read, others none.
inline std::string readableBy(uid_t user) {
    constexpr std::uint32_t noId = 0xFFFFFFFF;
    std::string value("\x02\x00\x00\x00", 4); // version 2
    putEntry(value, 0x01, 6, noId);           // the owner
    putEntry(value, 0x02, 4, user);           // the named user
    putEntry(value, 0x04, 4, noId);           // the owning group
    putEntry(value, 0x10, 4, noId);           // the mask
    putEntry(value, 0x20, 0, noId);           // others
    return value;
}

// Gives the file the list; false where the file system has no ACLs.
inline bool give(const std::string& path, const std::string& value) {
    return setxattr(path.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

// Gives the directory a default list, which every file made in it from then
// on starts with; false where the file system has no ACLs.
inline bool giveDefault(const std::string& directory, const std::string& value) {
    return setxattr(directory.c_str(), "system.posix_acl_default", value.data(), value.size(), 0) ==
           0;
}

// The file's list as its attribute holds it; nothing when it has none.
inline std::optional<std::string> of(const std::string& path) {
    char value[1024];
    ssize_t size = lgetxattr(path.c_str(), "system.posix_acl_access", value, sizeof value);
    if (size < 0) {
        return std::nullopt;
    }
    return std::string(value, static_cast<std::size_t>(size));
}

} // namespace accesslist
