#include "model/cloud_sheets.h"

#include "model/render_quantities.h"

namespace helio {

void BlendCloudSheets(const SkySettings&, const RenderQuantities&, SkyImage&,
                      const ParallelForFn&) {}

}  // namespace helio
