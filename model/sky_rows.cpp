#include "model/sky_rows.h"

#include <cstdint>

#include "model/render_quantities.h"

namespace helio {

void PrepareSkyRows(const SkySettings& settings, RenderQuantities& q) {
    q.halfH = q.H / 2;
    q.projection = SkyProjection{q.W, q.H, settings.rotation, settings.mirror ? -1.0 : 1.0};

    const StarMap* map = settings.starMap.get();
    const bool usable = map && map->width >= 1 && map->height >= 1 &&
                        map->pixels.size() == static_cast<uint64_t>(map->width) *
                                                  static_cast<uint64_t>(map->height) * 3u;
    q.starMap = usable ? map : nullptr;
    if (!usable) {
        q.starMapScale = 0.0;
        return;
    }
    const double m = map->meanLuminance > 1e-30 ? map->meanLuminance : 1e-30;
    const double b = settings.starMapBrightness > 0.0 ? settings.starMapBrightness : 0.0;
    q.starMapScale = 1.2e-6 / m * b;
}

void ComposeSkyRows(const SkySettings&, const RenderQuantities&, SkyImage&, const ParallelForFn&) {}

void DrawPointStars(const SkySettings&, const RenderQuantities&, SkyImage&) {}

}  // namespace helio
