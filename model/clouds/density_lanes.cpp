#include "model/clouds/density_lanes.h"

#include "model/vector_lanes.h"

namespace helio {

HELIO_VECTOR_CLONES void EvaluateDensityRequests(const HSCloudParams& P,
                                                 const CloudFieldConstants& c,
                                                 const DensityRequests& in, DensityLaneScratch& w) {
    CombinedDensityLanes(P, c, in, w);
}

}  // namespace helio
