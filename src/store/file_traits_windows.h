// What a new version of a file keeps of the old one on Windows, as the file
// services hold it inside a FileTraits: the security descriptor (owner,
// group and DACL, self-relative, as the system gives it) and the attributes
// that say how the file is to be shown and indexed (hidden, system, not
// content-indexed). Only the Windows file services and their tests look at
// it.
#pragma once

#include "store/file_values.h"

#include <cstddef>
#include <cstdint>

// A descriptor with an owner, a group and a DACL of about a hundred
// entries for domain accounts fits.
constexpr std::size_t descriptorCapacity = fileTraitsSize - 16;

struct WindowsTraits {
    std::uint32_t attributes = 0;     // of those that a new version keeps
    std::uint32_t descriptorSize = 0; // 0: none to give (a new file, a volume without security)
    alignas(8) unsigned char descriptor[descriptorCapacity] = {};
};
inline WindowsTraits windowsTraits(const FileTraits& traits) {
    return systemTraits<WindowsTraits>(traits);
}
