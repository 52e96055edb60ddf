// Whether the tests run under AddressSanitizer or ThreadSanitizer, where the model's arithmetic
// runs many times slower. There the longest comparisons with the literal references, which
// check values rather than memory or threads, are left to the optimised build.
#pragma once

namespace helio::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// The reason a value comparison gives when it skips itself under a sanitizer.
inline constexpr const char* kValuesInTheOptimisedBuild =
    "a comparison of values with the reference, run by the optimised build";

}  // namespace helio::testing
