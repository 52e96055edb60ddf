// A fingerprint of bytes (pixels, files) for tests that pin the exact output of an earlier
// build: 64-bit FNV-1a.
#pragma once

#include <cstddef>
#include <cstdint>

namespace helio::testing {

uint64_t Fnv1a64(const void* data, std::size_t bytes);

}  // namespace helio::testing
