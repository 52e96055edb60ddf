// Support for loops over lanes of doubles, which the compiler's vectoriser maps to vector
// instructions.
#pragma once

#include "model/host_device.h"  // HELIO_ALWAYS_INLINE

// A function compiled for AVX-512, for AVX2 and for the x86-64 baseline; the loader picks the
// one the CPU runs (a GNU indirect function). The results are the same bits in each: the model
// never contracts a multiply and an add, and the vectoriser keeps every lane's order of
// operations. Elsewhere, or when the build defines it (empty for one instruction set), the
// function is compiled once; so it is under the thread sanitizer, whose instrumentation of the
// resolver would run before the sanitizer's runtime is up. HELIO_VECTOR_IFUNC is defined where
// the clones are made, for a function written out once per target and picked in the same way
// by a resolver of its own (PickVectorTarget).
#if defined(HELIO_VECTOR_CLONES)
#elif defined(__GNUC__) && defined(__x86_64__) && defined(__ELF__) && !defined(__SANITIZE_THREAD__)
#define HELIO_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#define HELIO_VECTOR_IFUNC 1
#else
#define HELIO_VECTOR_CLONES
#endif

namespace helio {

#if defined(HELIO_VECTOR_IFUNC)
// For the resolver of a GNU indirect function among one body per target of HELIO_VECTOR_CLONES:
// the same tests, in the same order, as the resolver of a target_clones function. The loader
// runs a resolver while it relocates, before any constructor: so the CPU model is read first,
// and no sanitizer check may run (its shadow memory is not mapped yet), nor a call through a
// relocation (so inline, always).
template <class Fn>
__attribute__((always_inline, no_sanitize("address", "undefined"))) inline Fn PickVectorTarget(
    Fn avx512, Fn avx2, Fn baseline) {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("x86-64-v4")) return avx512;
    if (__builtin_cpu_supports("avx2")) return avx2;
    return baseline;
}
#endif

// std::max and std::clamp by value: the standard ones select a reference, a conditional load
// that only AVX-512 vectorises. The same results, NaN included.
inline double LaneMax(double a, double b) {
    return a < b ? b : a;
}
inline double LaneClamp(double v, double lo, double hi) {
    return v < lo ? lo : (hi < v ? hi : v);
}

}  // namespace helio
