/*
 * Hashes bytes with 64-bit FNV-1a: each byte is XORed into the state, which is then multiplied by
 * the FNV prime; zero bytes return the offset basis.
 */
#include "tests/support/byte_hash.h"

namespace helio::testing {

uint64_t Fnv1a64(const void* data, std::size_t bytes) {
    constexpr uint64_t kOffsetBasis = 14695981039346656037ull;
    constexpr uint64_t kPrime = 1099511628211ull;
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t h = kOffsetBasis;
    for (std::size_t i = 0; i < bytes; ++i) {
        h ^= p[i];
        h *= kPrime;
    }
    return h;
}

}  // namespace helio::testing
