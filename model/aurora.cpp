#include "model/aurora.h"

#include "model/render_quantities.h"

namespace helio {

void AddAurora(const SkySettings&, const RenderQuantities&, SkyImage&, const ParallelForFn&) {}

}  // namespace helio
