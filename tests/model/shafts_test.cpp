/*
 * Tests the cloud stage's shaft code: the random stream NextUniform, the lightning glow
 * (ClosestPointOnBolt, BoltLightAt), the light shafts (LightShaftStepCount, MarchLightShafts) and
 * the rain shafts (MarchRainShafts), each first on hand-built cases with known answers. The
 * light-shaft and rain-shaft cases start from the noon cloud record; the bolt cases do too,
 * through BoltFixture, which also sets a known glow and radius and lets a test place the channel.
 * Small helpers turn elevation and azimuth into view directions and find a point inside cloud. The
 * last three tests run the renderer's functions beside the reference transcription on the records
 * the cloud stage builds and collect each pair of values in a reference::Agreement, judged by
 * ExpectAgreement. They are skipped under a sanitizer.
 */
#include "model/clouds/shafts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/cloud_records.h"
#include "tests/support/cloud_reference.h"
#include "tests/support/sanitizer.h"

namespace helio {
namespace {

// ---------------------------------------------------------------------------------------------
// Random stream

TEST(NextUniform, PinnedValues) {
    // Four draws from each start state: the 24-bit integers behind the floats and the state
    // word after the fourth draw.
    const struct {
        uint32_t start;
        uint32_t values[4];
        uint32_t end;
    } cases[] = {
        {0u, {506671u, 2274998u, 3929824u, 5713780u}, 0x3463e0acu},
        {1u, {11058922u, 2521541u, 9939702u, 2773523u}, 0xb7870cddu},
        {4441u, {2938595u, 13114814u, 9924958u, 6657410u}, 0x218d7eb5u},
        {0xffffffffu, {15084105u, 4817465u, 14300292u, 6075276u}, 0xb140b47bu},
        {123456789u, {16689041u, 15154430u, 5052815u, 16317938u}, 0x2d14bdb1u},
    };
    for (const auto& c : cases) {
        // NextUniform advances the state word in place, so the four draws chain, and the state
        // left after the fourth must match the pinned end word.
        uint32_t state = c.start;
        for (int i = 0; i < 4; ++i) {
            const float u = NextUniform(state);
            // Every 24-bit integer is exact in a float and dividing by 16777216 (2^24) only shifts
            // the exponent, so the draw can be compared with EXPECT_EQ rather than a tolerance.
            EXPECT_EQ(u, static_cast<float>(c.values[i]) / 16777216.0f) << c.start << " " << i;
            EXPECT_GE(u, 0.0f);
            EXPECT_LT(u, 1.0f);
        }
        EXPECT_EQ(state, c.end) << c.start;
    }
}

// ---------------------------------------------------------------------------------------------
// Lightning channel

struct BoltFixture {
    // The noon record gives every other field. Glow 2 and radius 900 are set so the falloff test
    // can compute the expected glow from known constants.
    HSCloudParams P = testing::MakeNoonCloudRecord();
    BoltFixture() {
        P.boltGlow = 2.0f;
        P.boltRadius = 900.0f;
    }
    // Copies the two Float3 ends into the record's three-float arrays, the form BoltLightAt and
    // ClosestPointOnBolt read.
    void SetSegment(Float3 a, Float3 b) {
        P.boltStart[0] = a.x;
        P.boltStart[1] = a.y;
        P.boltStart[2] = a.z;
        P.boltEnd[0] = b.x;
        P.boltEnd[1] = b.y;
        P.boltEnd[2] = b.z;
    }
};

TEST(ClosestPointOnBolt, Cases) {
    // Expected distances follow from the geometry: "before the start" clamps to the start,
    // sqrt(40² + 30²) = 50; "past the end" clamps to the end, sqrt(30² + 40²) = 50; the vertical
    // case projects to (0, 500, 0), sqrt(300² + 400²) = 500. Ends 0.0001 apart must give the same
    // answer as equal ends, sqrt(3² + 4²) = 5.
    const struct {
        const char* what;
        Float3 start, end, p;
        float distance;
        Float3 closest;
    } cases[] = {
        {"beside the middle", {0, 0, 0}, {100, 0, 0}, {50, 30, 0}, 30, {50, 0, 0}},
        {"before the start", {0, 0, 0}, {100, 0, 0}, {-40, 30, 0}, 50, {0, 0, 0}},
        {"past the end", {0, 0, 0}, {100, 0, 0}, {130, 0, 40}, 50, {100, 0, 0}},
        {"on the channel", {10, 20, 30}, {10, 1020, 30}, {10, 520, 30}, 0, {10, 520, 30}},
        {"vertical channel", {0, 2000, 0}, {0, 0, 0}, {300, 500, 400}, 500, {0, 500, 0}},
        {"coinciding ends act as a point", {5, 5, 5}, {5.0001f, 5, 5}, {5, 8, 9}, 5, {5, 5, 5}},
        {"both ends equal", {5, 5, 5}, {5, 5, 5}, {5, 5, 10}, 5, {5, 5, 5}},
    };
    for (const auto& c : cases) {
        BoltFixture f;
        f.SetSegment(c.start, c.end);
        // Preset to a point no case expects, so a call that failed to write the closest point
        // cannot pass.
        Float3 closest{-1, -1, -1};
        const float d = ClosestPointOnBolt(f.P, c.p, closest);
        EXPECT_NEAR(d, c.distance, 1e-3f) << c.what;
        EXPECT_NEAR(closest.x, c.closest.x, 1e-3f) << c.what;
        EXPECT_NEAR(closest.y, c.closest.y, 1e-3f) << c.what;
        EXPECT_NEAR(closest.z, c.closest.z, 1e-3f) << c.what;
    }
}

// A point inside cloud of the noon record (fine density positive there and 3 m to the east).
Float3 FindCloudyPoint(const HSCloudParams& P) {
    // Scans a 400 by 400 grid at 2200 m, about 19 km by 17 km around the origin, and returns the
    // first point found.
    for (int i = 0; i < 400; ++i) {
        for (int j = 0; j < 400; ++j) {
            const Float3 p = {(i - 200) * 97.0f, 2200.0f, (j - 200) * 89.0f};
            // Density is also required 3 m to the east, where the bolt tests place the channel, so
            // that cloud lies at the start of the line toward it.
            if (DensityAt(P, p, true) > 0.2f && DensityAt(P, p + Float3{3, 0, 0}, true) > 0.2f) {
                return p;
            }
        }
    }
    // ADD_FAILURE records the failure but lets the caller go on with a fallback point, instead of
    // aborting inside a helper that returns a value.
    ADD_FAILURE() << "no cloud found";
    return {0, 2200, 0};
}

TEST(BoltLightAt, WithoutCloudFollowsTheFalloff) {
    // k = 0: no extinction, glow * exp(-d / 2r) * r / (r + d).
    BoltFixture f;
    f.SetSegment({0, 1000, 0}, {0, 3000, 0});
    const float distances[] = {0.0f, 3.0f, 100.0f, 900.0f, 3000.0f, 7199.0f};
    for (const float d : distances) {
        // The channel runs from 1000 m to 3000 m straight up the y axis, so a point at height 2000
        // lies beside its middle and its distance is exactly d. For d = 900 = r the expected glow
        // is 2 * exp(-0.5) * 0.5 ≈ 0.607.
        const float glow = BoltLightAt(f.P, {d, 2000, 0}, 0.0f);
        const double r = 900.0;
        const double expected = 2.0 * std::exp(-d / (2.0 * r)) * r / (r + d);
        // A relative tolerance of one part in a million, with a tiny absolute floor so a zero
        // expectation would still compare.
        EXPECT_NEAR(glow, expected, 1e-6 * expected + 1e-12) << d;
    }
    // At the channel itself the glow is boltGlow, whatever the cloud.
    EXPECT_EQ(BoltLightAt(f.P, {0, 2000, 0}, 1e6f), 2.0f);
}

// Eight radii of 900 m is 7200 m: 7199 m still glows, 7201 m is cut to exactly zero.
TEST(BoltLightAt, ZeroBeyondEightRadii) {
    BoltFixture f;
    f.SetSegment({0, 1000, 0}, {0, 3000, 0});
    EXPECT_GT(BoltLightAt(f.P, {7199.0f, 2000, 0}, 0.0f), 0.0f);
    EXPECT_EQ(BoltLightAt(f.P, {7201.0f, 2000, 0}, 0.0f), 0.0f);
    // Above the top end at 3000 m, so the distance is to the end point, 7201 m, past the cut-off.
    EXPECT_EQ(BoltLightAt(f.P, {0, 3000.0f + 7201.0f, 0}, 0.0f), 0.0f);
    // No radius: no glow (and no 0/0).
    f.P.boltRadius = 0.0f;
    // A zero radius would make r / (r + d) into 0/0 at the channel itself; the expectation is a
    // plain zero.
    EXPECT_EQ(BoltLightAt(f.P, {0, 2000, 0}, 0.0f), 0.0f);
}

TEST(BoltLightAt, CloudTowardTheChannelDimsTheGlow) {
    BoltFixture f;
    const Float3 p = FindCloudyPoint(f.P);
    const float k = 0.05f;
    const struct {
        float d;
        // At 4 m the channel is within the 5 m in which no extinction march is done, so the cloudy
        // and clear glows must be identical.
        bool occluded;  // within 5 m nothing is marched
    } cases[] = {{4.0f, false}, {6.0f, true}, {200.0f, true}};
    for (const auto& c : cases) {
        // A vertical channel c.d metres east of p.
        f.SetSegment(p + Float3{c.d, -500, 0}, p + Float3{c.d, 500, 0});
        const float clear = BoltLightAt(f.P, p, 0.0f);
        const float cloudy = BoltLightAt(f.P, p, k);
        if (c.occluded) {
            EXPECT_LT(cloudy, clear) << c.d;
            EXPECT_GT(cloudy, 0.0f) << c.d;
        } else {
            // Exact equality, because without a march the extinction k cannot enter the result.
            EXPECT_EQ(cloudy, clear) << c.d;
        }
        // More extinction, less light.
        EXPECT_LE(BoltLightAt(f.P, p, 4.0f * k), cloudy) << c.d;
    }
}

// ---------------------------------------------------------------------------------------------
// Light shafts

TEST(LightShaftStepCount, HalfTheViewStepsAtLeastSixteen) {
    const struct {
        int viewSteps;
        int steps;
    } cases[] = {{48, 24}, {128, 64}, {34, 17}, {33, 16}, {8, 16}, {0, 16}, {-5, 16}};
    for (const auto& c : cases) EXPECT_EQ(LightShaftStepCount(c.viewSteps), c.steps) << c.viewSteps;
}

// Elevation is measured up from the horizontal (y is up) and azimuth from +z toward +x; the vector
// has unit length. Elevation 1.5707963 looks straight up.
Float3 Direction(float elevation, float azimuth) {
    return {std::sin(azimuth) * std::cos(elevation), std::sin(elevation),
            std::cos(azimuth) * std::cos(elevation)};
}

TEST(MarchLightShafts, UnshadowedHazeMatchesItsIntegral) {
    // Without extinction by cloud (k = 0) the lit term is the haze integral
    // int exp(-a / 1200) Ts dt up to the cloud base, Ts the haze transmittance along the ray.
    const HSCloudParams P = testing::MakeNoonCloudRecord();
    const struct {
        float elevation;
        float azimuth;
        float limit;
    } cases[] = {{1.5707963f, 0.0f, 1498.0f}, {0.5f, 2.0f, 3100.0f}, {0.15f, 4.0f, 9000.0f}};
    for (const auto& c : cases) {
        const Float3 dir = Direction(c.elevation, c.azimuth);
        // The texel coordinates 10.3 and 5.7 and seed 0 take the places that the reference test
        // fills with a texel and a seed.
        const ShaftResult r = MarchLightShafts(P, dir, c.limit, 10.3f, 5.7f, 0u, 0.0f);
        double lit = 0.0, Ts = 1.0;
        // Midpoint rule over 200000 steps up to the limit or 30 km, stopping at the first step at
        // or above the cloud base.
        const int n = 200000;
        const double len = std::min(30000.0, static_cast<double>(c.limit));
        const double dt = len / n;
        const double kappa = 0.37 * P.hazeExtinction + 1.2e-5;
        for (int i = 0; i < n; ++i) {
            const Float3 p = EyeRayPoint(dir, static_cast<float>((i + 0.5) * dt));
            const double a = CloudAltitude(p);
            if (a >= P.cloudBase) break;
            const double hz = std::exp(-a / 1200.0) * dt;
            // The step is added before Ts is reduced, so each step is lit by the haze
            // transmittance up to its start.
            lit += hz * Ts;
            Ts *= std::exp(-kappa * hz);
        }
        const double mu = Dot(Load3(P.sunDir), dir);
        const double g = 0.76;
        // A Henyey-Greenstein phase with g = 0.76; 12.566371 is 4π.
        const double phase = (1 - g * g) / (12.566371 * std::pow(1 + g * g - 2 * g * mu, 1.5));
        // A smoothstep of dir.y / 0.12. Every case here is steep enough for f = 1: at elevation
        // 0.15, dir.y ≈ 0.149, clamped to 1, so fade is 1.
        const double f = std::clamp(dir.y / 0.12, 0.0, 1.0);
        const double fade = f * f * (3 - 2 * f);
        // The phase is capped at 0.5 before scaling by the haze, the shaft strength, the lit
        // integral and the fade.
        const double M = std::min(phase, 0.5) * P.hazeExtinction * P.shaftStrength * lit * fade;
        for (int k = 0; k < 3; ++k) {
            // Indexing from &lit.x reads x, y, z as the three colour channels. The tolerance is 2
            // % of the expected value, to absorb the march's coarser steps.
            EXPECT_NEAR((&r.lit.x)[k], P.sunLightLow[k] * M, 0.02 * P.sunLightLow[k] * M)
                << c.elevation << " " << k;
            // With k = 0 no step is shadowed, so the dark term must be exactly zero.
            EXPECT_EQ((&r.dark.x)[k], 0.0f) << c.elevation;
        }
    }
}

TEST(MarchLightShafts, ShadowsDarkenTheHaze) {
    HSCloudParams P = testing::MakeNoonCloudRecord();
    P.coverage = 0.6f;
    // Extinction scaled from the record's density; the same k is used in the following two tests.
    const float k = P.density * 0.05f;
    const Float3 dir = Direction(0.2f, 2.2f);  // under the clouds, toward the sun's azimuth
    const ShaftResult shaded = MarchLightShafts(P, dir, 30000.0f, 3.5f, 2.5f, 0u, k);
    const ShaftResult clear = MarchLightShafts(P, dir, 30000.0f, 3.5f, 2.5f, 0u, 0.0f);
    for (int c = 0; c < 3; ++c) {
        // The dark term is the shadow's contribution and is negative when shadows fall on the ray.
        EXPECT_LT((&shaded.dark.x)[c], 0.0f);
        EXPECT_LT((&shaded.lit.x)[c], (&clear.lit.x)[c]);
    }

    // shaftStrength 0 with haze: only the (negative) shadow term remains.
    P.shaftStrength = 0.0f;
    const ShaftResult darkOnly = MarchLightShafts(P, dir, 30000.0f, 3.5f, 2.5f, 0u, k);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ((&darkOnly.lit.x)[c], 0.0f);
        // The dark term must be bit-identical with shaftStrength 0, so shaftStrength enters only
        // the lit term.
        EXPECT_EQ((&darkOnly.dark.x)[c], (&shaded.dark.x)[c]);
    }
}

TEST(MarchLightShafts, FadesAtTheHorizonAndIgnoresFarShadows) {
    HSCloudParams P = testing::MakeNoonCloudRecord();
    P.coverage = 0.6f;
    const float k = P.density * 0.05f;
    // Looking along the horizon: f = 0.
    const ShaftResult horizon = MarchLightShafts(P, Direction(0.0f, 1.0f), 30000.0f, 1, 1, 0, k);
    // Direction(0, 1) has dir.y = 0, so f and the fade are 0 and both terms vanish exactly.
    EXPECT_EQ(horizon.lit.x, 0.0f);
    EXPECT_EQ(horizon.dark.x, 0.0f);

    // A sun 0.06 rad up: below 600 m every step lies more than 40 km of slant distance under a
    // 3000 m base and is treated as unshadowed.
    const float sunEl = 0.06f;
    P.sunDir[0] = std::sin(2.2f) * std::cos(sunEl);
    P.sunDir[1] = std::sin(sunEl);
    P.sunDir[2] = std::cos(2.2f) * std::cos(sunEl);
    P.cloudBase = 3000.0f;
    const Float3 low = Direction(0.015f, 2.2f);  // stays below 530 m within 30 km
    // Two texel coordinates, seed 1 and the same k. Lit must stay positive: the haze is still lit
    // when no step is shadowed.
    const ShaftResult far = MarchLightShafts(P, low, 30000.0f, 2, 2, 1, k);
    EXPECT_EQ(far.dark.x, 0.0f);
    EXPECT_GT(far.lit.x, 0.0f);
    // The same ray under a 1500 m base is shadowed.
    P.cloudBase = 1500.0f;
    // Under a 1500 m base the slant distance from 530 m is about (1500 − 530) / 0.06 ≈ 16 km, well
    // inside the range that is shadowed.
    const ShaftResult nearBase = MarchLightShafts(P, low, 30000.0f, 2, 2, 1, k);
    EXPECT_LT(nearBase.dark.x, 0.0f);
}

// A sun straight up lies along the world's up axis. This test only asks that the lit and dark
// terms stay finite and the lit term positive there.
TEST(MarchLightShafts, SunAtTheZenithHasNoLateralJitter) {
    HSCloudParams P = testing::MakeNoonCloudRecord();
    P.sunDir[0] = 0.0f;
    P.sunDir[1] = 1.0f;
    P.sunDir[2] = 0.0f;
    P.coverage = 0.6f;
    const ShaftResult r = MarchLightShafts(P, Direction(0.3f, 1.0f), 30000.0f, 7, 3, 2, 0.05f);
    for (int c = 0; c < 3; ++c) {
        EXPECT_TRUE(std::isfinite((&r.lit.x)[c]));
        EXPECT_TRUE(std::isfinite((&r.dark.x)[c]));
        EXPECT_GT((&r.lit.x)[c], 0.0f);
    }
}

// ---------------------------------------------------------------------------------------------
// Rain shafts

TEST(MarchRainShafts, RadianceIsTheColourTimesTheAttenuation) {
    // Without a flash, sum of col * Tr_i * (1 - att_i) telescopes to col * (1 - Tr).
    HSCloudParams P = testing::MakeNoonCloudRecord();
    P.coverage = 0.7f;
    P.rain = 1.0f;
    // The rain colour is the mix 0.45 of the way from ground to sky ambient, times 0.8 of the rain
    // brightness.
    const Float3 col =
        Lerp3(Load3(P.groundAmbient), Load3(P.skyAmbient), 0.45f) * (0.8f * P.rainBrightness);
    int rainy = 0;
    // A worked telescoping: two steps with att 0.5 each add 1 * 0.5 + 0.5 * 0.5 = 0.75 = 1 − 0.25,
    // the final transmittance being 0.25.
    for (int i = 0; i < 24; ++i) {
        const Float3 dir = Direction(0.05f + 0.02f * i, 0.7f * i);
        const RainResult r = MarchRainShafts(P, dir, 30000.0f);
        EXPECT_LE(r.transmittance, 1.0f);
        // The last step taken may carry Tr a little under 0.01, so the lower bound is 0.008.
        EXPECT_GT(r.transmittance, 0.008f);  // the pass stops once Tr <= 0.01
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR((&r.radiance.x)[c], (&col.x)[c] * (1.0f - r.transmittance), 1e-6f) << i;
        }
        if (r.transmittance < 0.999f) ++rainy;
    }
    // At least five of the 24 directions must see rain, so the identity is not checked only where
    // Tr is 1.
    EXPECT_GT(rainy, 4);
}

TEST(MarchRainShafts, NoRainNoEffectAndAFlashLightsTheRain) {
    HSCloudParams P = testing::MakeNoonCloudRecord();
    P.coverage = 0.7f;
    const Float3 dir = Direction(0.1f, 1.0f);
    P.rain = 0.0f;
    const RainResult none = MarchRainShafts(P, dir, 30000.0f);
    // Without rain the transmittance is exactly 1 and the radiance exactly 0, with no rounding
    // residue.
    EXPECT_EQ(none.transmittance, 1.0f);
    EXPECT_EQ(none.radiance.x, 0.0f);

    P.rain = 1.0f;
    // Find a rainy direction, then light it with a flash along the ray.
    for (int i = 0; i < 64; ++i) {
        const Float3 d = Direction(0.06f, 0.1f * i);
        const RainResult dry = MarchRainShafts(P, d, 30000.0f);
        if (dry.transmittance > 0.99f) continue;
        HSCloudParams flash = P;
        flash.boltGlow = 1.0f;
        flash.boltRadius = 1200.0f;
        // The channel runs along the ray itself from 5 km to 9 km, so the rain on that stretch
        // lies inside its glow.
        const Float3 a = EyeRayPoint(d, 5000.0f);
        const Float3 b = EyeRayPoint(d, 9000.0f);
        for (int c = 0; c < 3; ++c) {
            flash.boltStart[c] = (&a.x)[c];
            flash.boltEnd[c] = (&b.x)[c];
        }
        const RainResult lit = MarchRainShafts(flash, d, 30000.0f);
        // The flash adds light but must not change how much rain the ray passes through.
        EXPECT_EQ(lit.transmittance, dry.transmittance);
        EXPECT_GT(lit.radiance.z, dry.radiance.z);
        // One rainy direction is enough; reaching the loop's end means none was found.
        return;
    }
    FAIL() << "no rainy direction";
}

// ---------------------------------------------------------------------------------------------
// Against the reference transcription (tests/support/cloud_reference.cpp), on the records the
// cloud stage builds. Where the reference evaluates in the renderer's order the values agree
// bit for bit (nine in ten at least); the rest, rounded in another order, within 1e-5.

reference::Vec3f Ref(Float3 v) {
    return {v.x, v.y, v.z};
}
Float3 Product(reference::Vec3f v) {
    return {v.x, v.y, v.z};
}

// Adds the three channels as separate values, each labelled with its colour so a failure names the
// channel.
void AddRgb(reference::Agreement& a, reference::Vec3f ref, Float3 got, const std::string& where) {
    a.Add(ref.x, got.x, where + " red");
    a.Add(ref.y, got.y, where + " green");
    a.Add(ref.z, got.z, where + " blue");
}

// Every value within 1e-5 of the reference (1e-5 of the mean magnitude near 0), a few
// exceptions allowed; bitEqualShare of them bit for bit.
void ExpectAgreement(const reference::Agreement& a, double bitEqualShare, const std::string& what) {
    // Both tolerances are 1e-5.
    const reference::Agreement::Result r = a.Check(1e-5, 1e-5);
    // At most one value in 500 may fall outside, counted by integer division: 240 rays × 6 values
    // = 1440 allow 2.
    EXPECT_LE(r.outside, r.total / 500) << what << ": " << r.Summary();
    EXPECT_GE(r.exact, bitEqualShare * r.total) << what << ": " << r.Summary();
}

std::string Where(const std::string& name, float x, float y, uint32_t seed) {
    return name + " texel (" + std::to_string(x) + ", " + std::to_string(y) + ") seed " +
           std::to_string(seed);
}

TEST(MarchLightShafts, AgreesWithTheReferenceOnTheStagesRecords) {
    if (testing::kUnderSanitizer) GTEST_SKIP() << testing::kValuesInTheOptimisedBuild;
    constexpr int kRays = 240;
    for (const testing::DriverCloudRecord& record : testing::DriverCloudRecords()) {
        const HSCloudParams& P = record.P;
        // Skips records with the sun more than 0.02 below the horizon; the negated comparison also
        // skips a NaN.
        if (!(P.sunDir[1] > -0.02f)) continue;
        reference::Agreement a;
        // Seeded from the name's length, so each run draws the same texels for a record.
        reference::PointStream pick(77u + static_cast<uint32_t>(record.name.size()));
        const float k = reference::Extinction(P);
        int shadowed = 0;
        for (int i = 0; i < kRays; ++i) {
            const float x = pick.In(0.0f, static_cast<float>(P.width));
            const float y = pick.In(0.0f, static_cast<float>(P.height));
            // The seed cycles through 0 to 3, so four seeds are compared.
            const uint32_t seed = static_cast<uint32_t>(i % 4);
            const reference::Vec3f dir = reference::ViewDirection(P, x, y);
            const float limit = reference::ShaftLimit(P, dir);
            const reference::Shafts ref = reference::MarchLightShafts(P, dir, limit, x, y, seed, k);
            const ShaftResult got = MarchLightShafts(P, Product(dir), limit, x, y, seed, k);
            const std::string where = Where(record.name, x, y, seed);
            AddRgb(a, ref.lit, got.lit, where + " lit");
            AddRgb(a, ref.dark, got.dark, where + " dark");
            if (ref.dark.x < 0.0f) ++shadowed;
        }
        ExpectAgreement(a, 0.9, record.name + " shafts");
        // More than 24 of the 240 rays must be shadowed, so the dark term is compared where it is
        // not zero.
        EXPECT_GT(shadowed, kRays / 10) << record.name;
    }
}

TEST(MarchRainShafts, AgreesWithTheReferenceOnTheStagesRecords) {
    if (testing::kUnderSanitizer) GTEST_SKIP() << testing::kValuesInTheOptimisedBuild;
    constexpr int kRays = 400;
    for (const testing::DriverCloudRecord& record : testing::DriverCloudRecords()) {
        HSCloudParams P = record.P;
        // Skips records without rain, and a NaN rain amount.
        if (!(P.rain > 0.0f)) continue;
        reference::Agreement a;
        reference::PointStream pick(99u + static_cast<uint32_t>(record.name.size()));
        int rainy = 0;
        for (int i = 0; i < kRays; ++i) {
            const float x = pick.In(0.0f, static_cast<float>(P.width));
            // Rain lies below the clouds: rows toward the horizon see the most of it.
            const float y = pick.In(0.3f, 1.0f) * static_cast<float>(P.height);
            const reference::Vec3f dir = reference::ViewDirection(P, x, y);
            const float limit = reference::ShaftLimit(P, dir);
            const reference::Rain ref = reference::MarchRainShafts(P, dir, limit);
            const RainResult got = MarchRainShafts(P, Product(dir), limit);
            const std::string where = Where(record.name, x, y, 0);
            AddRgb(a, ref.radiance, got.radiance, where + " rain");
            a.Add(ref.transmittance, got.transmittance, where + " transmittance");
            if (ref.transmittance < 0.99f) ++rainy;
        }
        ExpectAgreement(a, 0.9, record.name + " rain");
        // More than 20 of the 400 rays must see rain.
        EXPECT_GT(rainy, kRays / 20) << record.name;
    }
}

TEST(BoltLightAt, AgreesWithTheReferenceOnTheStagesRecords) {
    if (testing::kUnderSanitizer) GTEST_SKIP() << testing::kValuesInTheOptimisedBuild;
    // The night storm's channel from the cloud to the ground, and a horizontal channel inside
    // the daytime storm's cloud.
    std::vector<testing::DriverCloudRecord> cases;
    for (const testing::DriverCloudRecord& record : testing::DriverCloudRecords()) {
        // Each record with a positive glow becomes a case as it stands.
        if (record.P.boltGlow > 0.0f) cases.push_back(record);
        if (record.name == "storm") {
            testing::DriverCloudRecord inCloud = record;
            HSCloudParams& P = inCloud.P;
            const float start[3] = {-3000.0f, P.cloudBase + 600.0f, 9000.0f};
            const float end[3] = {3000.0f, P.cloudBase + 400.0f, 11000.0f};
            for (int c = 0; c < 3; ++c) {
                P.boltStart[c] = start[c];
                P.boltEnd[c] = end[c];
            }
            P.boltGlow = 19.0f;
            // The radius of the added channel grows by 600 m per unit of the record's storm
            // amount.
            P.boltRadius = 1200.0f + 600.0f * P.storm;
            inCloud.name = "storm channel";
            cases.push_back(inCloud);
        }
    }
    // The records must yield exactly two cases in all: the glowing records plus the channel added
    // to "storm".
    ASSERT_EQ(cases.size(), 2u);
    constexpr int kPoints = 1500;
    for (const testing::DriverCloudRecord& record : cases) {
        const HSCloudParams& P = record.P;
        const float k = reference::Extinction(P);
        reference::Agreement a;
        reference::PointStream pick(5u + static_cast<uint32_t>(record.name.size()));
        int dimmed = 0;
        for (int i = 0; i < kPoints; ++i) {
            const float s = pick.Next();
            // Points lie within 3 radii across and 1.5 radii up or down of a point a fraction s
            // along the channel.
            const float reach = 3.0f * P.boltRadius;
            Float3 p{P.boltStart[0] + (P.boltEnd[0] - P.boltStart[0]) * s,
                     P.boltStart[1] + (P.boltEnd[1] - P.boltStart[1]) * s,
                     P.boltStart[2] + (P.boltEnd[2] - P.boltStart[2]) * s};
            p.x += pick.In(-reach, reach);
            p.y += pick.In(-0.5f * reach, 0.5f * reach);
            p.z += pick.In(-reach, reach);
            const float ref = reference::BoltLightAt(P, Ref(p), k);
            const float got = BoltLightAt(P, p, k);
            a.Add(ref, got,
                  record.name + " at (" + std::to_string(p.x) + ", " + std::to_string(p.y) + ", " +
                      std::to_string(p.z) + ")");
            // Dimmed by cloud: below the clear-air falloff.
            HSCloudParams clear = P;
            // The clear copy zeroes every cloud amount the test sets, giving a glow to compare the
            // reference against.
            clear.coverage = 0.0f;
            clear.storm = 0.0f;
            clear.cellAmount = 0.0f;
            clear.upperAmount = 0.0f;
            // A point counts as dimmed when the reference glow is below 95 % of the clear-air
            // glow.
            if (ref < 0.95f * reference::BoltLightAt(clear, Ref(p), k)) ++dimmed;
        }
        ExpectAgreement(a, 0.9, record.name + " glow");
        // More than 150 of the 1500 points must be dimmed, so the extinction march is exercised on
        // both channels.
        EXPECT_GT(dimmed, kPoints / 10) << record.name;
    }
}

}  // namespace
}  // namespace helio
