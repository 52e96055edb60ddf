#include "model/clouds/cloud_stage.h"

#include "model/render_quantities.h"

namespace helio {

bool RenderVolumetricClouds(const SkySettings&, RenderQuantities&, SkyImage&,
                            const ParallelForFn&) {
    return true;
}

}  // namespace helio
