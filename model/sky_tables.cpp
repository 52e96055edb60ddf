#include "model/sky_tables.h"

#include <new>

#include "model/render_quantities.h"

namespace helio {

Vec3 SampleSkyViewTable(const SkyViewTable&, double, double) { return {}; }

void ObtainMsTable(RenderQuantities&, const ParallelForFn&) {}

bool FillSkyViewTable(RenderQuantities& q, const ParallelForFn&) {
    try {
        q.skyView.entries.assign(static_cast<size_t>(SkyViewTable::kRows) * SkyViewTable::kColumns,
                                 Vec3{});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace helio
