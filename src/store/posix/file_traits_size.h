// The size of a FileTraits on POSIX: what PosixTraits holds (file_traits_posix.h),
// an access ACL of up to 128 entries with the owner, group and mode beside it.
// CMake puts this directory on the POSIX build's include path; the Windows
// build finds its own file of the name.
#pragma once

#include <cstddef>

constexpr std::size_t fileTraitsSize = 1056;
