// The CPU cloud renderer with the samples of many texels marched side by side, CPU only: each
// sample runs ShadeCloudSample's steps (the shared steps of cloud_shading.h and shafts.h) as
// a small state machine that stops wherever it needs cloud densities, and the densities all
// samples in flight ask for are evaluated together in vector lanes (density_lanes.h). The
// texels are RenderCloudRowScalar's, bit for bit: every sample runs the same arithmetic in the
// same order, only the density evaluations are gathered.
#pragma once

#include <cstdint>

#include "model/clouds/cloud_params.h"
#include "model/clouds/cloud_shading.h"
#include "model/clouds/density.h"
#include "model/clouds/density_lanes.h"
#include "model/clouds/shafts.h"

#if defined(__CUDACC__)
#error "cloud_shading_lanes.h is CPU code; the kernel runs ShadeCloudSample"
#endif

namespace helio {

// Records whose light marches or samples per texel exceed these are rendered by the scalar
// loop (the stage never writes such records: 4 light steps and 2 x 2 samples at most).
inline constexpr int kLaneMaxLightSteps = 16;
inline constexpr int kLaneMaxSamplesPerAxis = 4;

// Evaluates density requests: CombinedDensityLanes compiled for one instruction set.
using DensityEvaluator = void (*)(const HSCloudParams&, const CloudFieldConstants&,
                                  const DensityRequests&, DensityLaneScratch&);

// The values of the renderer that depend on the record alone, computed once per render.
struct CloudLaneRecord {
    HSCloudParams P;
    CloudShadingConstants K;
    CloudFieldConstants fields;
    ShaftConstants shafts;
    RainConstants rain;
    Float3 stormShadowOffsets[12];  // StormShadowOffset(j, R) at index j * 3 + R - 1
    bool lanes;                     // false: the record is rendered by the scalar loop
};

CloudLaneRecord MakeCloudLaneRecord(const HSCloudParams& P);

// RenderCloudRowCpu with the densities evaluated by `evaluate`. The row's working memory (a
// few hundred kilobytes) is allocated per call; when that fails, or for a record beyond the
// limits above, the scalar loop renders the row.
void RenderCloudRowLanes(const CloudLaneRecord& record, float* buffer, int row,
                         DensityEvaluator evaluate);

}  // namespace helio
