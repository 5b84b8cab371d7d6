// A 64-bit digest of a file's bytes, to tell one version of a file from
// another where its size and its identity do not (another program may
// rewrite a file in place). It guards against accidents, not against an
// adversary, and it is fed every byte of a catalog that loses items, twice
// for those it keeps, so it is built for speed: wyhash's step (the 128-bit
// product of two 64-bit words, folded to 64 bits) over four lanes of 16
// bytes each, one multiplication for every 16 bytes, fed in pieces of any
// size. What it is for a given input is fixed by the receipts it is in.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t digestStripe = 64; // bytes taken in one step, 16 a lane

struct Digest {
    std::uint64_t lanes[4] = {};
    unsigned char pending[digestStripe] = {}; // bytes fed that do not fill a stripe yet
    std::size_t pendingSize = 0;
    std::uint64_t total = 0; // bytes fed in all
};

void startDigest(Digest& digest);

void addToDigest(Digest& digest, const unsigned char* data, std::size_t size);

// The digest of every byte fed so far; the digest can be fed on after it.
std::uint64_t digestValue(const Digest& digest);
