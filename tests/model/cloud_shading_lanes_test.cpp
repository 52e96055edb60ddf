// The lane renderer against the scalar row loop, texel for texel and bit for bit, on records
// the cloud stage's set-up fills for mixes of settings (draft and final quality, storm, rain,
// upper layer, cells, low sun with strong shafts, moonlit night, a lightning channel set by
// hand), with the densities evaluated by the lane code of each instruction set the loader may
// pick (compiled for each target as a clone is; the ones this CPU cannot run skipped) and by
// the loader's own pick through RenderCloudRowCpu; and the same texels pinned to the
// fingerprints of the renderer before the lanes.
#include "model/clouds/cloud_shading_lanes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "model/clouds/cloud_shading.h"
#include "model/clouds/density_lanes.h"
#include "model/sky_settings.h"
#include "model/vec3.h"
#include "model/vector_lanes.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/byte_hash.h"
#include "tests/support/cloud_records.h"
#include "tests/support/density_instruction_sets.h"
#include "tests/support/run_memo.h"
#include "tests/support/sheet_reference.h"

namespace helio {
namespace {

using testing::DensityInstructionSet;
using testing::Direction;

// An image 128 wide: a 64 x 16 CPU buffer, of which kColumns columns are rendered (all 16 rows,
// from the zenith to the horizon, where the marches are longest).
constexpr int kImageWidth = 128;
constexpr int kColumns = 24;

struct Mix {
    const char* name;
    void (*settings)(SkySettings&);
    void (*record)(HSCloudParams&);  // changes after the set-up, or null
};

const Mix kMixes[] = {
    {"cover 0.3, draft", [](SkySettings&) {}, nullptr},
    {"cover 0.8, draft", [](SkySettings& s) { s.cloudCover = 0.8; }, nullptr},
    // 2 x 2 samples with the draft shading, as when the CPU is the only renderer.
    {"final quality", [](SkySettings& s) { s.finalQuality = 1; }, nullptr},
    // 2 x 2 samples with the final shading, as when the CPU stands in for a failed GPU render.
    {"final quality, final shading", [](SkySettings& s) { s.finalQuality = 1; },
     [](HSCloudParams& P) { P.finalQuality = 1; }},
    {"storm and rain",
     [](SkySettings& s) {
         s.cloudCover = 0.9;
         s.storm = 0.8;
         s.rain = 1.0;
     },
     nullptr},
    {"upper layer",
     [](SkySettings& s) {
         s.cloudCover = 0.2;
         s.upperCover = 0.7;
     },
     nullptr},
    {"cells",
     [](SkySettings& s) {
         s.cloudCover = 0.1;
         s.cellCover = 0.6;
     },
     nullptr},
    {"lightning segment, storm and rain",
     [](SkySettings& s) {
         s.cloudCover = 0.6;
         s.storm = 0.5;
         s.rain = 0.5;
     },
     [](HSCloudParams& P) {
         const float start[3] = {2000.0f, 1200.0f, 5000.0f};
         const float end[3] = {2600.0f, 6000.0f, 5400.0f};
         for (int c = 0; c < 3; ++c) {
             P.boltStart[c] = start[c];
             P.boltEnd[c] = end[c];
         }
         P.boltGlow = 40.0f;
         P.boltRadius = 900.0f;
     }},
    {"low sun, strong shafts",
     [](SkySettings& s) {
         s.cloudCover = 0.45;
         s.shaftStrength = 3.0;
         s.haze = 2.0;
         s.sunDir = Direction(0.07, 0.3);
     },
     nullptr},
    {"moonlit night, final shading",
     [](SkySettings& s) {
         s.cloudCover = 0.5;
         s.sunDir = Direction(-0.4, 0.3);
         s.finalQuality = 1;
     },
     [](HSCloudParams& P) { P.finalQuality = 1; }},
    {"everything, mirrored and turned",
     [](SkySettings& s) {
         s.cloudCover = 0.5;
         s.mirror = true;
         s.rotation = 1.3;
         s.seed = 7;
         s.windSpeed = 30;
         s.time = 900;
         s.upperCover = 0.4;
         s.cellCover = 0.3;
         s.storm = 0.2;
         s.rain = 0.3;
     },
     nullptr},
};

HSCloudParams MixRecord(const Mix& mix) {
    SkySettings s;
    s.cloudCover = 0.3;
    s.sunDir = Direction(0.8, 2.3);
    s.time = 37.0;
    mix.settings(s);
    HSCloudParams P = testing::MakeStageCloudRecord(s, kImageWidth);
    if (mix.record) mix.record(P);
    P.width = kColumns;  // the columns keep spanning the full circle of azimuths
    return P;
}

// The scalar rows of a record, computed once per test run (tests/support/run_memo.h).
std::vector<float> RenderScalar(const HSCloudParams& P) {
    std::vector<float> buffer(CloudBuffer::FloatCount(P.width, P.height), -1.0f);
    testing::Memoized(testing::MemoKey("scalar-clouds").Add(P), buffer.data(),
                      buffer.size() * sizeof(float), [&](void*) {
                          for (int row = 0; row < P.height; ++row) {
                              RenderCloudRowScalar(P, buffer.data(), row);
                          }
                      });
    return buffer;
}

// The scalar texels of each mix, rendered once for all instruction sets.
const std::vector<float>& ScalarTexels(const Mix& mix, const HSCloudParams& P) {
    static std::vector<std::vector<float>> cache(std::size(kMixes));
    std::vector<float>& texels = cache[static_cast<size_t>(&mix - kMixes)];
    if (texels.empty()) texels = RenderScalar(P);
    return texels;
}

// The rows of the record through the lane renderer with `evaluate`; the loader's pick through
// RenderCloudRowCpu, as the cloud stage runs it. Every row when `rows` is empty.
std::vector<float> RenderLanes(const HSCloudParams& P, DensityEvaluator evaluate,
                               const std::vector<int>& rows = {}) {
    std::vector<float> buffer(CloudBuffer::FloatCount(P.width, P.height), -1.0f);
    const CloudLaneRecord record = MakeCloudLaneRecord(P);
    auto render = [&](int row) {
        if (evaluate != EvaluateDensityRequests) {
            RenderCloudRowLanes(record, buffer.data(), row, evaluate);
        } else {
            RenderCloudRowCpu(P, buffer.data(), row);
        }
    };
    if (rows.empty()) {
        for (int row = 0; row < P.height; ++row) render(row);
    } else {
        for (const int row : rows) render(row);
    }
    return buffer;
}

// Every row of a settings mix through the lanes of one instruction set, which two tests check
// (against the scalar texels and against the pinned fingerprints): computed once per test run.
std::vector<float> MixLanes(const HSCloudParams& P, const DensityInstructionSet& isa) {
    std::vector<float> buffer(CloudBuffer::FloatCount(P.width, P.height), -1.0f);
    testing::MemoKey key("mix-lanes");
    key.Add(P).AddBytes(isa.name, std::strlen(isa.name));
    testing::Memoized(key, buffer.data(), buffer.size() * sizeof(float), [&](void*) {
        const std::vector<float> lanes = RenderLanes(P, isa.evaluate);
        std::memcpy(buffer.data(), lanes.data(), lanes.size() * sizeof(float));
    });
    return buffer;
}

// A driver record with a few columns (fewer for 4 x 4 samples), of which four rows from the
// zenith to the horizon are rendered.
HSCloudParams DriverTestRecord(const testing::DriverCloudRecord& r) {
    HSCloudParams P = r.P;
    P.width = P.samplesPerAxis > 2 ? 6 : 12;
    return P;
}

std::vector<int> DriverTestRows(const HSCloudParams& P) {
    return {0, P.height / 3, 2 * P.height / 3, P.height - 1};
}

// Every float of both buffers bit for bit; names the first few texels that differ.
void ExpectSameTexels(const HSCloudParams& P, const std::vector<float>& expected,
                      const std::vector<float>& actual, const std::string& what) {
    ASSERT_EQ(expected.size(), actual.size());
    int misses = 0;
    std::ostringstream first;
    for (size_t f = 0; f < expected.size(); ++f) {
        if (std::bit_cast<uint32_t>(expected[f]) == std::bit_cast<uint32_t>(actual[f])) continue;
        if (++misses <= 5) {
            const size_t texel = f / kCloudTexelFloats;
            first << "\n  texel (" << texel % static_cast<size_t>(P.width) << ", "
                  << texel / static_cast<size_t>(P.width) << ") channel " << f % kCloudTexelFloats
                  << ": scalar " << expected[f] << ", lanes " << actual[f];
        }
    }
    EXPECT_EQ(0, misses) << what << first.str();
}

// A record's fingerprint and that of its texels.
struct Pinned {
    uint64_t record;
    uint64_t texels;
};

uint64_t Fingerprint(const std::vector<float>& texels) {
    return testing::Fnv1a64(texels.data(), texels.size() * sizeof(float));
}

class CloudShadingLanesTest : public ::testing::TestWithParam<DensityInstructionSet> {
  protected:
    void SetUp() override {
        if (!GetParam().supported()) {
            GTEST_SKIP() << "this CPU cannot run the " << GetParam().name << " code";
        }
    }
};

TEST_P(CloudShadingLanesTest, TexelsOfEachSettingsMixAreTheScalarTexels) {
    for (const Mix& mix : kMixes) {
        const HSCloudParams P = MixRecord(mix);
        ASSERT_EQ(16, P.height) << mix.name;
        const std::vector<float> expected = ScalarTexels(mix, P);
        // The mix must show cloud, or the comparison would only see clear texels.
        int cloudy = 0;
        for (size_t t = 3; t < expected.size(); t += kCloudTexelFloats) {
            if (expected[t] < 0.9f) ++cloudy;
        }
        EXPECT_GT(cloudy, 8) << mix.name;
        ExpectSameTexels(P, expected, MixLanes(P, GetParam()), mix.name);
    }
}

// The texels of the settings mixes (every row) pinned to the fingerprints of the build before
// the lane renderer, whose CPU path ran ShadeCloudSample texel after texel: the same bits
// through the lanes of every instruction set, in the optimised build and under the sanitizers.
// A record's own fingerprint tells a changed record (the set-up's, not the renderer's doing)
// from changed texels.
TEST_P(CloudShadingLanesTest, MixTexelsAreThoseOfTheRendererBeforeTheLanes) {
    constexpr Pinned kMixPins[] = {
        {0x40c956ce1260449full, 0x604fb563df5cc8ccull},
        {0xe01d3c6132f47af3ull, 0x3183745a2fdf7abfull},
        {0x384d0312d73815dcull, 0xc66493b14f8f2127ull},
        {0xeb861f43c93c70e9ull, 0x925a6994db380ef9ull},
        {0xb14076a20fb5cd70ull, 0x66a956024519c9feull},
        {0x7ce75759fa2998a0ull, 0x80231590461d7926ull},
        {0xc1a99a0481fd8544ull, 0xbce8c282d1fc04a0ull},
        {0x0e05394642858e41ull, 0x029aa33d04acb1e0ull},
        {0x386a87eec666d21full, 0xb5cd7a4ca83ef610ull},
        {0xe24d6cd7be4e2b03ull, 0x20c4b1958eb3ac1cull},
        {0x868b31ac1d893d4full, 0xc87e2c9e1b691e76ull},
    };
    static_assert(std::size(kMixPins) == std::size(kMixes));
    for (size_t k = 0; k < std::size(kMixes); ++k) {
        const HSCloudParams P = MixRecord(kMixes[k]);
        ASSERT_EQ(kMixPins[k].record, testing::Fnv1a64(&P, sizeof P)) << kMixes[k].name;
        EXPECT_EQ(kMixPins[k].texels, Fingerprint(MixLanes(P, GetParam())))
            << kMixes[k].name;
    }
}

// The records of the value tests' spread (among them a veil deep enough to use up the march's
// budget, and the external renderer's sizes: 4 x 4 samples, 128 view and 6 light steps), on
// four rows from the zenith to the horizon and a few columns, pinned as the mixes are. They
// are the suite's longest renders, so each record is a test of its own: the scalar rows once,
// and the lanes of each instruction set.
struct DriverPinned {
    const char* name;
    Pinned pin;
};
constexpr DriverPinned kDriverPins[] = {
    {"draft", {0x7e54abd92e29db82ull, 0x700aea7bbff3857eull}},
    {"veil", {0xdda955a0c3e5d308ull, 0x888253fa809f4299ull}},
    {"final", {0xfcb9ad5e9051fa98ull, 0xb312a0e3cbfd6047ull}},
    {"storm", {0xe014dc9bc439d8edull, 0x4a85efdf69fd0771ull}},
    {"upper", {0xe438b0266015253bull, 0xb0ddc31172796521ull}},
    {"cells", {0xc6b9597c2d32d0c9ull, 0x09407dfad7e2c891ull}},
    {"lightning", {0x4bcd04f8f4b8f4dbull, 0x603152948bb7b027ull}},
};

// The test record of driver record `k`, checked against its pinned fingerprint.
HSCloudParams PinnedDriverTestRecord(size_t k) {
    EXPECT_EQ(std::size(kDriverPins), testing::DriverCloudSettingsList().size());
    const testing::DriverCloudRecord& record = testing::DriverCloudRecordAt(k);
    EXPECT_EQ(kDriverPins[k].name, record.name);
    const HSCloudParams P = DriverTestRecord(record);
    EXPECT_EQ(kDriverPins[k].pin.record, testing::Fnv1a64(&P, sizeof P)) << record.name;
    EXPECT_TRUE(MakeCloudLaneRecord(P).lanes) << record.name;
    return P;
}

std::vector<float> ScalarDriverTexels(const HSCloudParams& P) {
    std::vector<float> texels(CloudBuffer::FloatCount(P.width, P.height), -1.0f);
    for (const int row : DriverTestRows(P)) RenderCloudRowScalar(P, texels.data(), row);
    return texels;
}

class CloudShadingScalarDriverTest : public ::testing::TestWithParam<size_t> {};

TEST_P(CloudShadingScalarDriverTest, TexelsAreThoseOfTheRendererBeforeTheLanes) {
    const HSCloudParams P = PinnedDriverTestRecord(GetParam());
    EXPECT_EQ(kDriverPins[GetParam()].pin.texels, Fingerprint(ScalarDriverTexels(P)));
}

struct IsaRecord {
    DensityInstructionSet isa;
    size_t record;  // index into the driver records
};

void PrintTo(const IsaRecord& c, std::ostream* os) {
    *os << c.isa.name << " " << kDriverPins[c.record].name;
}

class CloudShadingLanesDriverTest : public ::testing::TestWithParam<IsaRecord> {
  protected:
    void SetUp() override {
        if (!GetParam().isa.supported()) {
            GTEST_SKIP() << "this CPU cannot run the " << GetParam().isa.name << " code";
        }
    }
};

// The lanes give the pinned texels, which the scalar rows give: where they do not, the texels
// that differ from the scalar ones are named.
TEST_P(CloudShadingLanesDriverTest, TexelsAreTheScalarTexels) {
    const HSCloudParams P = PinnedDriverTestRecord(GetParam().record);
    const std::vector<float> lanes = RenderLanes(P, GetParam().isa.evaluate, DriverTestRows(P));
    if (Fingerprint(lanes) != kDriverPins[GetParam().record].pin.texels) {
        ExpectSameTexels(P, ScalarDriverTexels(P), lanes, kDriverPins[GetParam().record].name);
        ADD_FAILURE() << "the texels are not the pinned ones";
    }
}

// The channel of the lightning mix lights its texels: the mix exercises the glow.
TEST(CloudShadingLanesMixTest, LightningChannelLightsTheCloud) {
    const Mix& lightning = kMixes[7];
    ASSERT_STREQ("lightning segment, storm and rain", lightning.name);
    HSCloudParams P = MixRecord(lightning);
    const std::vector<float> lit = RenderScalar(P);
    P.boltGlow = 0.0f;
    const std::vector<float> dark = RenderScalar(P);
    int brighter = 0;
    for (size_t t = 0; t < lit.size(); t += kCloudTexelFloats) {
        if (lit[t + 2] > dark[t + 2] * 1.01f + 1e-6f) ++brighter;
    }
    EXPECT_GT(brighter, 8);
}

// Records beyond the lane renderer's limits go to the scalar loop and give its texels.
TEST_P(CloudShadingLanesTest, RecordsBeyondTheLanesLimitsRenderTheScalarTexels) {
    HSCloudParams P = MixRecord(kMixes[0]);
    P.width = 4;
    P.height = 4;
    P.lightSteps = kLaneMaxLightSteps + 1;
    EXPECT_FALSE(MakeCloudLaneRecord(P).lanes);
    ExpectSameTexels(P, RenderScalar(P), RenderLanes(P, GetParam().evaluate), "light steps");
    P.lightSteps = 4;
    P.samplesPerAxis = kLaneMaxSamplesPerAxis + 1;
    EXPECT_FALSE(MakeCloudLaneRecord(P).lanes);
    ExpectSameTexels(P, RenderScalar(P), RenderLanes(P, GetParam().evaluate), "samples");
    // At the limits the lanes render.
    P.lightSteps = kLaneMaxLightSteps;
    P.samplesPerAxis = kLaneMaxSamplesPerAxis;
    P.viewSteps = 128;
    EXPECT_TRUE(MakeCloudLaneRecord(P).lanes);
    ExpectSameTexels(P, RenderScalar(P), RenderLanes(P, GetParam().evaluate), "at the limits");
}

// A row whose working memory cannot be allocated still gets its texels, from the scalar loop.
TEST(CloudShadingLanesMemoryTest, RowWithoutWorkingMemoryRendersTheScalarTexels) {
    const HSCloudParams P = MixRecord(kMixes[1]);
    const std::vector<float> expected = ScalarTexels(kMixes[1], P);
    std::vector<float> actual(expected.size(), -1.0f);
    const CloudLaneRecord record = MakeCloudLaneRecord(P);
    for (int row = 0; row < P.height; ++row) {
        // The per-sample results of the row: the first allocation of its working memory.
        testing::ScopedAllocationFailure failure(static_cast<size_t>(P.width) * sizeof(CloudTexel),
                                                 1);
        RenderCloudRowLanes(record, actual.data(), row, EvaluateDensityRequests);
        EXPECT_EQ(1, failure.Failed()) << row;
    }
    ExpectSameTexels(P, expected, actual, "without working memory");
}

// The working memory of a row is allocated once per row, whatever its width: no allocation per
// texel or per sample (the per-sample results, the requests, the scratch and the slots).
TEST(CloudShadingLanesMemoryTest, RowAllocatesItsWorkingMemoryOnce) {
    for (const Mix& mix : {kMixes[1], kMixes[3]}) {
        HSCloudParams P = MixRecord(mix);
        int64_t allocations[2] = {0, 0};
        const int widths[2] = {8, 64};
        for (int k = 0; k < 2; ++k) {
            P.width = widths[k];
            std::vector<float> texels(CloudBuffer::FloatCount(P.width, P.height), -1.0f);
            const CloudLaneRecord record = MakeCloudLaneRecord(P);
            const int row = P.height - 1;  // at the horizon, the longest marches
            const int64_t before = testing::AllocationCount();
            RenderCloudRowLanes(record, texels.data(), row, EvaluateDensityRequests);
            allocations[k] = testing::AllocationCount() - before;
        }
        EXPECT_EQ(allocations[0], allocations[1]) << mix.name;
        EXPECT_LE(allocations[1], 4) << mix.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Isa, CloudShadingLanesTest,
                         ::testing::ValuesIn(testing::DensityInstructionSets()),
                         ::testing::PrintToStringParamName());

std::vector<size_t> DriverRecordIndices() {
    std::vector<size_t> indices(std::size(kDriverPins));
    for (size_t k = 0; k < indices.size(); ++k) indices[k] = k;
    return indices;
}

INSTANTIATE_TEST_SUITE_P(Records, CloudShadingScalarDriverTest,
                         ::testing::ValuesIn(DriverRecordIndices()),
                         [](const ::testing::TestParamInfo<size_t>& param) {
                             return std::string(kDriverPins[param.param].name);
                         });

std::vector<IsaRecord> IsaRecords() {
    std::vector<IsaRecord> cases;
    for (const DensityInstructionSet& isa : testing::DensityInstructionSets()) {
        for (const size_t k : DriverRecordIndices()) cases.push_back({isa, k});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(IsaRecords, CloudShadingLanesDriverTest, ::testing::ValuesIn(IsaRecords()),
                         [](const ::testing::TestParamInfo<IsaRecord>& param) {
                             return std::string(param.param.isa.name) + "_" +
                                    kDriverPins[param.param.record].name;
                         });

}  // namespace
}  // namespace helio
