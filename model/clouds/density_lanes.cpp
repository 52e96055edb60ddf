/*
 * Compiles the same combined density evaluation as separate functions for AVX-512 (x86-64-v4),
 * AVX2 and baseline code, and exposes EvaluateDensityRequests as the single entry point. Where
 * HELIO_VECTOR_IFUNC is defined, the loader binds that entry to one of these bodies through a
 * resolver; otherwise it always forwards to the baseline.
 */
#include "model/clouds/density_lanes.h"

#include "model/vector_lanes.h"

namespace helio {

// The targets of HELIO_VECTOR_CLONES, each compiled once here, so that the tests can run every
// one of them and the loader can pick among the same bodies.
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("arch=x86-64-v4"))) void EvaluateDensityAvx512(const HSCloudParams& P,
                                                                     const CloudFieldConstants& c,
                                                                     const DensityRequests& in,
                                                                     DensityLaneScratch& w) {
    CombinedDensityLanes(P, c, in, w);
}
__attribute__((target("avx2"))) void EvaluateDensityAvx2(const HSCloudParams& P,
                                                         const CloudFieldConstants& c,
                                                         const DensityRequests& in,
                                                         DensityLaneScratch& w) {
    CombinedDensityLanes(P, c, in, w);
}
#endif
void EvaluateDensityBaseline(const HSCloudParams& P, const CloudFieldConstants& c,
                             const DensityRequests& in, DensityLaneScratch& w) {
    CombinedDensityLanes(P, c, in, w);
}

#if defined(HELIO_VECTOR_IFUNC)
using DensityLanesFn = void (*)(const HSCloudParams&, const CloudFieldConstants&,
                                const DensityRequests&, DensityLaneScratch&);

extern "C" {
// The resolver runs while the dynamic loader applies relocations, before sanitizer runtimes are
// ready, so instrumentation is turned off. The extern "C" block keeps its name unmangled so the
// ifunc attribute can refer to it.
__attribute__((no_sanitize("address", "undefined"))) static DensityLanesFn
ResolveDensityRequests() {
    // Candidates are passed from the widest instruction set down, with the baseline last.
    return PickVectorTarget<DensityLanesFn>(EvaluateDensityAvx512, EvaluateDensityAvx2,
                                            EvaluateDensityBaseline);
}
}

// The ifunc attribute binds this symbol once, at load time, to the function the resolver returns,
// so calls pay no per-call dispatch check.
void EvaluateDensityRequests(const HSCloudParams& P, const CloudFieldConstants& c,
                             const DensityRequests& in, DensityLaneScratch& w)
    __attribute__((ifunc("ResolveDensityRequests")));
#else
// Without ifunc support, every call takes the baseline body.
void EvaluateDensityRequests(const HSCloudParams& P, const CloudFieldConstants& c,
                             const DensityRequests& in, DensityLaneScratch& w) {
    EvaluateDensityBaseline(P, c, in, w);
}
#endif

}  // namespace helio
