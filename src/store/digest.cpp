#include "store/digest.h"

#include <bit>
#include <cstring>

namespace {

// wyhash's constants: odd, with as many bits set as clear in each byte.
constexpr std::uint64_t keys[4] = {0xA0761D6478BD642FULL, 0xE7037ED1A0B428DBULL,
                                   0x8EBC6AF09C88C6E3ULL, 0x589965CC75374CC3ULL};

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

// g++ and clang++ (on every system lotager is built for) have a 128-bit
// integer, which makes the product one instruction on 64-bit machines.
__extension__ typedef unsigned __int128 Wide;

// The 128-bit product of the two, its halves folded together.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    Wide product = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Each lane takes its 16 bytes of each stripe: the first word with a key of
// its own, the second with what the lane held, so that the lane's history
// goes into every step. The lanes stay in registers over the stripes: a
// lane kept in memory between two steps makes each wait for its store.
void consumeStripes(Digest& digest, const unsigned char* bytes, std::size_t stripes) {
    std::uint64_t lane0 = digest.lanes[0];
    std::uint64_t lane1 = digest.lanes[1];
    std::uint64_t lane2 = digest.lanes[2];
    std::uint64_t lane3 = digest.lanes[3];
    for (; stripes > 0; --stripes, bytes += digestStripe) {
        lane0 = mix(get64(bytes) ^ keys[1], get64(bytes + 8) ^ lane0);
        lane1 = mix(get64(bytes + 16) ^ keys[2], get64(bytes + 24) ^ lane1);
        lane2 = mix(get64(bytes + 32) ^ keys[3], get64(bytes + 40) ^ lane2);
        lane3 = mix(get64(bytes + 48) ^ keys[0], get64(bytes + 56) ^ lane3);
    }
    digest.lanes[0] = lane0;
    digest.lanes[1] = lane1;
    digest.lanes[2] = lane2;
    digest.lanes[3] = lane3;
}

} // namespace

void startDigest(Digest& digest) {
    digest = Digest{};
    for (std::size_t i = 0; i < 4; ++i) {
        digest.lanes[i] = keys[i];
    }
}

void addToDigest(Digest& digest, const unsigned char* data, std::size_t size) {
    digest.total += size;
    if (digest.pendingSize > 0) {
        std::size_t piece = digestStripe - digest.pendingSize;
        if (piece > size) {
            piece = size;
        }
        std::memcpy(digest.pending + digest.pendingSize, data, piece);
        digest.pendingSize += piece;
        data += piece;
        size -= piece;
        if (digest.pendingSize < digestStripe) {
            return;
        }
        consumeStripes(digest, digest.pending, 1);
        digest.pendingSize = 0;
    }
    std::size_t stripes = size / digestStripe;
    consumeStripes(digest, data, stripes);
    data += stripes * digestStripe;
    size -= stripes * digestStripe;
    std::memcpy(digest.pending, data, size);
    digest.pendingSize = size;
}

// The lanes in their order, then what is left of a stripe in pieces of 16
// bytes (the last filled up with zeros), then the length, which tells
// those zeros from bytes fed.
std::uint64_t digestValue(const Digest& digest) {
    std::uint64_t hash = digest.total ^ keys[0];
    for (std::size_t i = 0; i < 4; ++i) {
        hash = mix(digest.lanes[i] ^ keys[i], hash ^ keys[(i + 1) % 4]);
    }
    unsigned char rest[digestStripe] = {};
    std::memcpy(rest, digest.pending, digest.pendingSize);
    for (std::size_t at = 0; at < digest.pendingSize; at += 16) {
        hash = mix(get64(rest + at) ^ keys[1], get64(rest + at + 8) ^ hash);
    }
    return mix(hash ^ keys[2], digest.total ^ keys[3]);
}
