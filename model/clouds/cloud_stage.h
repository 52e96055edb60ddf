// The volumetric cloud layer and its lightning (stage 11): set-up of the cloud record, the
// external renderer or the CPU renderer, post-processing and composite, bolts.
#pragma once

#include <cstdint>

#include "model/clouds/cloud_params.h"
#include "model/sky_image.h"
#include "model/sky_settings.h"
#include "model/vec3.h"

namespace helio {

struct RenderQuantities;

// Cloud cover c in [0, 1] to the renderer's coverage: piecewise linear on eight knots, 0 to 0,
// 0.995 to 0.6 and 1 to 1; flat below the first knot and above the last.
double CoverageRemap(double c);

// The storm-adjusted layer geometry, in double precision, m.
struct CloudLayerGeometry {
    double storm = 0.0;         // clamped to [0, 1]
    double base = 0.0;          // main layer base
    double thickness = 50.0;    // main layer thickness, at least 50
    double upperAmount = 0.0;   // thin upper layer, faded out by storm
    double top = 0.0;           // main layer top
    double upperBase = 0.0;     // at least 300 m above the main top
    double effectiveTop = 0.0;  // the top of whatever is drawn
};

CloudLayerGeometry ComputeCloudLayerGeometry(const SkySettings& settings);

// Everything of the record except the bolt fields (zero) and the renderer's sizes and step
// counts: lights at cloud altitudes, ambient light, sky-light map, droplet phase, layer and
// noise scalars and the view frame. Reads the filled sky-view table of q.
void FillCloudParams(const SkySettings& settings, const RenderQuantities& q,
                     const CloudLayerGeometry& layer, HSCloudParams& P);

// Sizes and step counts for the external renderer (the full upper hemisphere) and for the
// CPU renderer (half of it in each direction, at least 64 x 16).
void SetExternalRendererSize(const SkySettings& settings, const RenderQuantities& q,
                             HSCloudParams& P);
void SetCpuRendererSize(const SkySettings& settings, const RenderQuantities& q, HSCloudParams& P);

// Renders the cloud buffer: through settings.cloudRenderer when one is installed, else (or when
// it fails or runs out of memory) on the CPU. onGpu tells which. False only when the CPU
// buffer could not be allocated; P then holds the CPU sizes.
bool RenderCloudBuffer(const SkySettings& settings, const RenderQuantities& q,
                       const ParallelForFn& parallelFor, HSCloudParams& P, CloudBuffer& buffer,
                       bool& onGpu);

// False only when the CPU cloud buffer could not be allocated.
bool RenderVolumetricClouds(const SkySettings& settings, RenderQuantities& q, SkyImage& image,
                            const ParallelForFn& parallelFor);

}  // namespace helio
