#include "store/digest.h"

#include <bit>
#include <cstring>

namespace {

constexpr std::uint64_t prime1 = 0x9E3779B185EBCA87ULL;
constexpr std::uint64_t prime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr std::uint64_t prime3 = 0x165667B19E3779F9ULL;
constexpr std::uint64_t prime4 = 0x85EBCA77C2B2AE63ULL;
constexpr std::uint64_t prime5 = 0x27D4EB2F165667C5ULL;
constexpr std::size_t stripe = 32;

std::uint64_t rotateLeft(std::uint64_t value, int bits) {
    return (value << bits) | (value >> (64 - bits));
}

// Little-endian, whatever the machine's order: one load where the
// machine's order is that (a loop over the bytes is not made one by every
// compiler, and the digest reads every byte of a catalog).
std::uint64_t get64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&value, bytes, sizeof value);
    } else {
        for (int i = 7; i >= 0; --i) {
            value = (value << 8) | bytes[i];
        }
    }
    return value;
}

std::uint32_t get32(const unsigned char* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint64_t round(std::uint64_t lane, std::uint64_t input) {
    lane += input * prime2;
    lane = rotateLeft(lane, 31);
    return lane * prime1;
}

std::uint64_t mergeRound(std::uint64_t hash, std::uint64_t lane) {
    hash ^= round(0, lane);
    return hash * prime1 + prime4;
}

void consumeStripe(Digest& digest, const unsigned char* bytes) {
    for (std::size_t i = 0; i < 4; ++i) {
        digest.lanes[i] = round(digest.lanes[i], get64(bytes + 8 * i));
    }
}

} // namespace

void startDigest(Digest& digest) {
    digest = Digest{};
    digest.lanes[0] = prime1 + prime2;
    digest.lanes[1] = prime2;
    digest.lanes[2] = 0;
    digest.lanes[3] = 0 - prime1;
}

void addToDigest(Digest& digest, const unsigned char* data, std::size_t size) {
    digest.total += size;
    if (digest.pendingSize > 0) {
        std::size_t piece = stripe - digest.pendingSize;
        if (piece > size) {
            piece = size;
        }
        std::memcpy(digest.pending + digest.pendingSize, data, piece);
        digest.pendingSize += piece;
        data += piece;
        size -= piece;
        if (digest.pendingSize < stripe) {
            return;
        }
        consumeStripe(digest, digest.pending);
        digest.pendingSize = 0;
    }
    for (; size >= stripe; data += stripe, size -= stripe) {
        consumeStripe(digest, data);
    }
    std::memcpy(digest.pending, data, size);
    digest.pendingSize = size;
}

std::uint64_t digestValue(const Digest& digest) {
    std::uint64_t hash = 0;
    if (digest.total >= stripe) {
        const std::uint64_t* lanes = digest.lanes;
        hash = rotateLeft(lanes[0], 1) + rotateLeft(lanes[1], 7) + rotateLeft(lanes[2], 12) +
               rotateLeft(lanes[3], 18);
        for (int i = 0; i < 4; ++i) {
            hash = mergeRound(hash, lanes[i]);
        }
    } else {
        hash = digest.lanes[2] + prime5;
    }
    hash += digest.total;
    const unsigned char* rest = digest.pending;
    std::size_t size = digest.pendingSize;
    for (; size >= 8; rest += 8, size -= 8) {
        hash ^= round(0, get64(rest));
        hash = rotateLeft(hash, 27) * prime1 + prime4;
    }
    if (size >= 4) {
        hash ^= static_cast<std::uint64_t>(get32(rest)) * prime1;
        hash = rotateLeft(hash, 23) * prime2 + prime3;
        rest += 4;
        size -= 4;
    }
    for (; size > 0; ++rest, --size) {
        hash ^= *rest * prime5;
        hash = rotateLeft(hash, 11) * prime1;
    }
    hash ^= hash >> 33;
    hash *= prime2;
    hash ^= hash >> 29;
    hash *= prime3;
    hash ^= hash >> 32;
    return hash;
}
