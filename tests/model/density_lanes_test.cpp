// The lane density against CombinedDensity, bit for bit, for records that switch on each part
// of the fields (storm base, upper layer, cells, detail) and for points in and around the
// slabs, including their bounds and values outside the domain; in blocks of every fill, for
// each instruction set the loader may pick (the lane code compiled for each target as a clone
// is, the ones this CPU cannot run skipped) and for the loader's own pick.
#include "model/clouds/density_lanes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "model/clouds/density.h"
#include "model/vector_lanes.h"
#include "tests/support/cloud_records.h"
#include "tests/support/density_instruction_sets.h"

namespace helio {
namespace {

using testing::DensityInstructionSet;

struct RecordCase {
    const char* name;
    void (*change)(HSCloudParams&);
};

const RecordCase kRecords[] = {
    {"main, upper and cells", [](HSCloudParams&) {}},
    {"main only, dense",
     [](HSCloudParams& P) {
         P.upperAmount = 0.0f;
         P.cellAmount = 0.0f;
         P.coverage = 0.6f;
         P.cloudExtent = 1500.0f;
     }},
    {"storm and overcast",
     [](HSCloudParams& P) {
         P.storm = 0.6f;
         P.coverage = 0.55f;
         P.overcast = 0.8f;
     }},
    {"full storm",
     [](HSCloudParams& P) {
         P.storm = 1.0f;
         P.coverage = 1.0f;
     }},
    {"thin main layer, small scale, negative seed",
     [](HSCloudParams& P) {
         P.mainThickness = 200.0f;
         P.scale = 0.0f;
         P.seed = -7.5f;
         P.evolution = -40.0f;
     }},
    {"cells without cover",
     [](HSCloudParams& P) {
         P.coverage = 0.0f;
         P.upperAmount = 0.0f;
         P.cellAmount = 1.0f;
     }},
    {"far wind and evolution",
     [](HSCloudParams& P) {
         P.windX = 3e7f;
         P.windZ = -1e9f;
         P.evolution = 2e6f;
     }},
};

// Points spread over the slabs and just outside them, their bounds exactly, and a few values
// outside the domain; detail on and off in an irregular pattern.
struct DensityPoints {
    std::vector<float> x, z, alt;
    std::vector<uint8_t> detail;
};

DensityPoints MakeDensityPoints(const HSCloudParams& P, int count) {
    uint32_t state = 0x2545F491u;
    auto uniform = [&state]() {
        state = state * 747796405u + 2891336453u;
        const uint32_t w = ((state >> ((state >> 28u) + 4u)) ^ state) * 277803737u;
        return static_cast<float>((w ^ (w >> 22u)) >> 8u) * (1.0f / 16777216.0f);
    };
    const float kFloatNaN = std::numeric_limits<float>::quiet_NaN();
    const float kFloatInf = std::numeric_limits<float>::infinity();
    const float bounds[] = {P.cloudBase,
                            P.cloudBase + P.mainThickness,
                            P.upperBase,
                            P.upperBase + P.upperThickness,
                            P.cloudBase + 450.0f,
                            P.cloudBase + P.mainThickness * 0.2f,
                            kFloatNaN,
                            kFloatInf,
                            -kFloatInf};
    DensityPoints p;
    for (int i = 0; i < count; ++i) {
        const uint32_t kind = static_cast<uint32_t>(uniform() * 64.0f);
        float x = uniform() * 60000.0f - 30000.0f;
        float z = uniform() * 60000.0f - 30000.0f;
        float alt = P.cloudBase - 200.0f + uniform() * (P.cloudExtent + 400.0f);
        if (kind == 0) alt = bounds[static_cast<int>(uniform() * 9.0f) % 9];
        if (kind == 1) x = kFloatNaN;
        if (kind == 2) z = kFloatInf;
        if (kind == 3) x = 3e9f;
        if (kind < 12) {
            // Near the cell slab and the lowest fifth, where the storm base acts.
            alt = P.cloudBase + uniform() * 500.0f;
        }
        p.x.push_back(x);
        p.z.push_back(z);
        p.alt.push_back(alt);
        p.detail.push_back(uniform() < 0.6f ? 1 : 0);
    }
    return p;
}

class DensityLanesTest : public ::testing::TestWithParam<DensityInstructionSet> {
  protected:
    void SetUp() override {
        if (!GetParam().supported()) {
            GTEST_SKIP() << "this CPU cannot run the " << GetParam().name << " code";
        }
        scratch = std::make_unique<DensityLaneScratch>();
    }

    // The lane values of `count` points starting at `first` against the scalar ones.
    void ExpectMatches(const HSCloudParams& P, const DensityPoints& p, int first, int count,
                       const std::string& what) {
        std::vector<float> out(static_cast<size_t>(count), -7.0f);
        const DensityRequests in = {p.x.data() + first,   p.z.data() + first,
                                    p.alt.data() + first, p.detail.data() + first,
                                    out.data(),           count};
        GetParam().evaluate(P, MakeCloudFieldConstants(P), in, *scratch);
        int misses = 0;
        int positive = 0;
        std::ostringstream first5;
        for (int i = 0; i < count; ++i) {
            const int k = first + i;
            const float expected =
                CombinedDensity(P, p.x[k], p.alt[k], p.z[k], p.alt[k], p.detail[k] != 0);
            if (expected > 0.0f) ++positive;
            if (std::bit_cast<uint32_t>(expected) == std::bit_cast<uint32_t>(out[i])) continue;
            if (++misses <= 5) {
                first5 << "\n  (" << p.x[k] << ", " << p.z[k] << ", alt " << p.alt[k] << ", detail "
                       << int{p.detail[k]} << "): scalar " << expected << ", lanes " << out[i];
            }
        }
        EXPECT_EQ(0, misses) << what << first5.str();
        if (count >= 1000) {
            EXPECT_GT(positive, count / 50) << what << ": too little cloud";
        }
    }

    std::unique_ptr<DensityLaneScratch> scratch;
};

TEST_P(DensityLanesTest, MatchesCombinedDensityForEachRecord) {
    for (const RecordCase& r : kRecords) {
        HSCloudParams P = testing::MakeLayerCloudRecord();
        r.change(P);
        const DensityPoints p = MakeDensityPoints(P, 3000);
        ExpectMatches(P, p, 0, 3000, r.name);
    }
}

// Calls of every size: a single point, a lane and one more, a block and one more.
TEST_P(DensityLanesTest, EveryCountAndOffset) {
    const HSCloudParams P = testing::MakeLayerCloudRecord();
    const DensityPoints p = MakeDensityPoints(P, 1200);
    const int kCounts[] = {1, 2, 15, 16, 17, 255, 256, 257, 600};
    int first = 0;
    for (int count : kCounts) {
        ExpectMatches(P, p, first, count, "count " + std::to_string(count));
        first = (first + 37) % 500;
    }
}

INSTANTIATE_TEST_SUITE_P(Isa, DensityLanesTest,
                         ::testing::ValuesIn(testing::DensityInstructionSets()),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace helio
