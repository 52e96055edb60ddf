#include "model/thick_sheet.h"

#include "model/render_quantities.h"

namespace helio {

void BlendThickSheet(const SkySettings&, RenderQuantities&, SkyImage&, const ParallelForFn&) {}

}  // namespace helio
