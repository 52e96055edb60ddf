// The model's lane density (CombinedDensityLanes) for each instruction set the loader may pick
// (EvaluateDensityAvx512, ...), for tests that run lane code on every target this CPU can run.
#pragma once

#include <ostream>
#include <vector>

#include "model/clouds/density_lanes.h"

namespace helio::testing {

// Whether this CPU runs the AVX-512 (x86-64-v4) and the AVX2 code; the baseline always runs.
bool CpuRunsAvx512();
bool CpuRunsAvx2();
bool CpuRunsBaseline();

using DensityLaneFn = void (*)(const HSCloudParams&, const CloudFieldConstants&,
                               const DensityRequests&, DensityLaneScratch&);

struct DensityInstructionSet {
    const char* name;
    bool (*supported)();
    DensityLaneFn evaluate;
};

void PrintTo(const DensityInstructionSet& isa, std::ostream* os);

// "Avx512" and "Avx2" (x86-64), "Baseline", and "LoaderPick": EvaluateDensityRequests, the
// clone the loader picks for this CPU.
const std::vector<DensityInstructionSet>& DensityInstructionSets();

}  // namespace helio::testing
