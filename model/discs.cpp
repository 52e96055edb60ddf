#include "model/discs.h"

#include "model/render_quantities.h"

namespace helio {

void DrawMoon(const SkySettings&, const RenderQuantities&, SkyImage&) {}
void DrawSun(const SkySettings&, const RenderQuantities&, SkyImage&) {}

}  // namespace helio
