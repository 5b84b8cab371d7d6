// A 64-bit digest of a file's bytes, to tell one version of a file from
// another where its size and its identity do not (another program may
// rewrite a file in place). It guards against accidents, not against an
// adversary: XXH64 with the seed 0, fed in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>

struct Digest {
    std::uint64_t lanes[4] = {};
    unsigned char pending[32] = {}; // bytes fed that do not fill a stripe yet
    std::size_t pendingSize = 0;
    std::uint64_t total = 0; // bytes fed in all
};

void startDigest(Digest& digest);

void addToDigest(Digest& digest, const unsigned char* data, std::size_t size);

// The digest of every byte fed so far; the digest can be fed on after it.
std::uint64_t digestValue(const Digest& digest);
