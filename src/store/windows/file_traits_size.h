// The size of a FileTraits on Windows: what WindowsTraits holds
// (file_traits_windows.h), a security descriptor with an owner, a group and
// a DACL of about a hundred entries for domain accounts, and the attributes.
// CMake puts this directory on the Windows build's include path; the POSIX
// build finds its own file of the name.
#pragma once

#include <cstddef>

constexpr std::size_t fileTraitsSize = 4096;
