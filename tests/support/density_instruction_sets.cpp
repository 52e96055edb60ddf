/*
 * Lists the density lane entry points for each instruction set, each paired with a runtime check
 * of whether this CPU can execute it, so tests can skip sets the CPU lacks; PrintTo names a set in
 * test output.
 */
#include "tests/support/density_instruction_sets.h"

namespace helio::testing {

bool CpuRunsAvx512() {
#if defined(__GNUC__) && defined(__x86_64__)
    // __builtin_cpu_init fills the data that __builtin_cpu_supports reads, so the answer holds
    // even when called during static initialisation.
    __builtin_cpu_init();
    return __builtin_cpu_supports("x86-64-v4");
#else
    return false;
#endif
}

bool CpuRunsAvx2() {
#if defined(__GNUC__) && defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool CpuRunsBaseline() {
    return true;
}

void PrintTo(const DensityInstructionSet& isa, std::ostream* os) {
    *os << isa.name;
}

const std::vector<DensityInstructionSet>& DensityInstructionSets() {
    // Built on the first call; off x86-64 only Baseline and LoaderPick remain, both always counted
    // as supported.
    static const std::vector<DensityInstructionSet> sets = {
#if defined(__GNUC__) && defined(__x86_64__)
        {"Avx512", CpuRunsAvx512, EvaluateDensityAvx512},
        {"Avx2", CpuRunsAvx2, EvaluateDensityAvx2},
#endif
        {"Baseline", CpuRunsBaseline, EvaluateDensityBaseline},
        {"LoaderPick", CpuRunsBaseline, EvaluateDensityRequests},
    };
    return sets;
}

}  // namespace helio::testing
