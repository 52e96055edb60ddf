/*
 * Fills one row of a cloud buffer on the CPU. The scalar path shades every sample of each texel
 * with ShadeCloudSample and averages them. The lanes path hands a record built from the
 * parameters, plus the batched density evaluator, to RenderCloudRowLanes. Both paths write only
 * the row's width x 5 floats.
 */
#include "model/clouds/cloud_shading.h"

#include "model/clouds/cloud_shading_lanes.h"
#include "model/clouds/density_lanes.h"

#include <cstddef>

namespace helio {

void RenderCloudRowScalar(const HSCloudParams& P, float* buffer, int row) {
    // A samplesPerAxis of zero or below counts as 1, so every texel still gets one centre sample.
    const int n = P.samplesPerAxis > 1 ? P.samplesPerAxis : 1;
    const int samples = n * n;
    // The weight is 1/n^2, formed as the product of two reciprocals; for example n = 3 gives nine
    // samples, each weighted by 1/9.
    const float weight = (1.0f / static_cast<float>(n)) * (1.0f / static_cast<float>(n));
    float* texels =
        buffer + static_cast<size_t>(row) * static_cast<size_t>(P.width) * kCloudTexelFloats;
    for (int i = 0; i < P.width; ++i) {
        float* out = texels + static_cast<size_t>(i) * kCloudTexelFloats;
        // A lone sample is copied out directly, with no sum and no weighting.
        if (samples == 1) {
            const CloudSamplePoint s = CloudSamplePosition(1, i, row, 0);
            CloudTexel texel;
            ShadeCloudSample(P, s.x, s.y, s.seed, texel);
            out[0] = texel.r;
            out[1] = texel.g;
            out[2] = texel.b;
            out[3] = texel.transmittance;
            out[4] = texel.fade;
            continue;
        }
        float sum[kCloudTexelFloats] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        for (int index = 0; index < samples; ++index) {
            const CloudSamplePoint s = CloudSamplePosition(n, i, row, index);
            CloudTexel texel;
            ShadeCloudSample(P, s.x, s.y, s.seed, texel);
            sum[0] += texel.r;
            sum[1] += texel.g;
            sum[2] += texel.b;
            sum[3] += texel.transmittance;
            sum[4] += texel.fade;
        }
        for (int c = 0; c < kCloudTexelFloats; ++c) out[c] = sum[c] * weight;
    }
}

void RenderCloudRowCpu(const HSCloudParams& P, float* buffer, int row) {
    // The density evaluation is passed in as EvaluateDensityRequests.
    RenderCloudRowLanes(MakeCloudLaneRecord(P), buffer, row, EvaluateDensityRequests);
}

}  // namespace helio
