// Lightning flashes: the hashes, the flash schedule with its strokes and afterglow, the manual
// flash, the segment and glow a flash writes into the cloud record and the horizon glow, in
// the lightning step alone and in whole renders. Pinned values come from the independent
// transcription in tools/lightning_reference.py.
#include "model/lightning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "model/clouds/cloud_params.h"
#include "model/render.h"
#include "tests/support/test_constants.h"
#include "tests/support/thread_pool.h"
#include "tests/support/vec3_checks.h"

namespace helio {
namespace {

using testing::ExpectNearVec;
using testing::kInf;
using testing::kNaN;

// Slot 11 of seed 0 at 30 flashes a minute fires at this time and no other slot fires within
// 1.4 s of it (slots 4 and 18 are the neighbours).
constexpr double kLoneStart = 5.799830257892609;  // s
constexpr uint32_t kLoneSeed = 0x8D1BB403u;

void ExpectNoFlash(const LightningFlash& f, const char* what) {
    EXPECT_EQ(f.intensity, 0.0) << what;
    EXPECT_EQ(f.azimuth, 0.0) << what;
    EXPECT_EQ(f.distance, 8000.0) << what;
    EXPECT_EQ(f.seed, 0u) << what;
    EXPECT_EQ(f.type, 1) << what;
}

// ---------------------------------------------------------------------------------------------
// Hashes

TEST(LightningHash, PinnedValues) {
    // fmix32 of the salt base alone: with a = 0 and s = 0 every other term vanishes.
    EXPECT_EQ(LightningHash(0, 0, 0), fmix32(0x7F4A7C15u));
    EXPECT_EQ(LightningHash(0, 0, 0), 0x4BC0FBEBu);

    const struct {
        uint32_t x, expected;
    } mixes[] = {{0u, 0u},
                 {1u, 0x514E28B7u},
                 {0x7F4A7C15u, 0x4BC0FBEBu},
                 {0xDEADBEEFu, 0x0DE5C6A9u},
                 {0xFFFFFFFFu, 0x81F16F39u}};
    for (const auto& c : mixes) EXPECT_EQ(fmix32(c.x), c.expected) << c.x;

    const struct {
        uint32_t a, k, s, expected;
    } hashes[] = {{1u, 17u, 0u, 0x10147A43u},
                  {0xFFFFFFFFu, 17u, 0x1EEFu, 0x92AA514Bu},  // slot -1, seed 1
                  {12345u, 77u, 0u, 0xD162AD5Fu},
                  {0x80000000u, 3000u, 0u, 0x50489C7Bu},
                  {0xFFFFFFFDu, 17u, 0xFFFF0000u, 0xC6CFFF8Du}};
    for (const auto& c : hashes) EXPECT_EQ(LightningHash(c.a, c.k, c.s), c.expected) << c.a;
    EXPECT_EQ(LightningHash(12345u, 9u), LightningHash(12345u, 9u, 0u));

    EXPECT_EQ(Frac24(0xFF000000u), 0.0);
    EXPECT_EQ(Frac24(0x00FFFFFFu), 16777215.0 / 16777216.0);
    EXPECT_EQ(Frac24(0x12800000u), 0.5);
    EXPECT_EQ(LightningUniform(12345u, 1u), 0.9056279063224792);
    EXPECT_EQ(LightningUniform(12345u, 4u), 0.6110821962356567);
    EXPECT_EQ(LightningUniform(0u, 5u), 0.855705201625824);
}

TEST(LightningSeedStream, LowBitsOfTheScaledSeedAndDefinedBeyondTheRange) {
    const struct {
        double seed;
        uint32_t expected;
    } cases[] = {
        {0.0, 0u},
        {1.0, 0x1EEFu},
        {-1.0, 0xFFFFE111u},  // two's complement of -7919
        {3.0, 0x5CCDu},
        {123456789.0, 0xA0BCEC9Bu},
        {-0.7, 0xFFFFEA59u},  // trunc(-5543.3) = -5543
        {2.5, 0x4D55u},
        {2e15, 0x30A30000u},  // 1.5838e19: beyond int64, the same rule modulo 2^32
        {-2e15, 0xCF5D0000u},
        {1e30, 0u},  // every double this large is a multiple of 2^32
        {kNaN, 0u},
        {kInf, 0u},
        {-kInf, 0u},
    };
    for (const auto& c : cases) EXPECT_EQ(LightningSeedStream(c.seed), c.expected) << c.seed;
}

// ---------------------------------------------------------------------------------------------
// The flash schedule

struct FlashCase {
    double time, rate, seed;
    int32_t type;
    double intensity, azimuth, distance;
    uint32_t flashSeed;
    int32_t flashType;
};

TEST(LightningFlashAt, PinnedFlashes) {
    const FlashCase cases[] = {
        // Times below 1.5 s examine negative slot numbers: slot -1 here.
        {0.0, 30, 0, 0, 0.023185972897334338, 2.7879213238164477, 11475.55160522461, 0xA43DF8CFu,
         2},
        {3.1, 30, 0, 0, 0.0016916811229835832, 3.899129741124457, 14248.579978942871, 0xA9051AEAu,
         2},
        // The same slot as type 3: other distance range, same azimuth and seed.
        {3.1, 30, 0, 3, 0.0016916811229835832, 3.899129741124457, 112784.9292755127, 0xA9051AEAu,
         3},
        {1.2, 60, 5, 2, 0.47696856699404133, 5.191865460116072, 9692.606210708618, 0x6F64D4F9u, 2},
        {20.05, 120, 0, 1, 0.04694491138229306, 5.2999717824240395, 12148.272573947906, 0xF016D662u,
         1},
        {0.4, 240, 1, 0, 0.5088166170197408, 4.650209578477304, 3983.3548069000244, 0x8BA75D91u, 2},
        {-2.2, 120, 3, 0, 0.08660171240095642, 0.43810543732997875, 9748.8614320755, 0x711657D1u,
         2},
        {1e12, 120, 0, 0, 0.11385249607161822, 2.0244374391795286, 73532.3965549469, 0x20EB2C41u,
         3},
        // The lone flash of slot 11 through its strokes and afterglow: 2 strokes for types 1
        // and 2 (the second, of weight 0.576, 0.142 s after the first), 4 for type 3 (at
        // 0.231, 0.309 and 0.422 s); type 2 decays more slowly.
        {kLoneStart, 30, 0, 1, 1.0, 0, 0, kLoneSeed, 1},
        {5.809830257892608, 30, 0, 1, 0.7514772930752905, 0, 0, kLoneSeed, 1},
        {5.809830257892608, 30, 0, 2, 0.846481724890617, 0, 0, kLoneSeed, 2},
        {5.899830257892608, 30, 0, 1, 0.08043840552427682, 0, 0, kLoneSeed, 1},
        {5.899830257892608, 30, 0, 2, 0.18887560283756297, 0, 0, kLoneSeed, 2},
        {6.299830257892609, 30, 0, 1, 0.016240233988393523, 0, 0, kLoneSeed, 1},
        {6.299830257892609, 30, 0, 3, 0.07896308371000102, 0, 0, kLoneSeed, 3},
        {7.189830257892608, 30, 0, 2, 0.0004618531677132655, 0, 0, kLoneSeed, 2},
    };
    for (const auto& c : cases) {
        const LightningFlash f = LightningFlashAt(c.time, c.rate, c.seed, c.type);
        EXPECT_NEAR(f.intensity, c.intensity, 1e-13 * c.intensity) << c.time;
        EXPECT_EQ(f.seed, c.flashSeed) << c.time;
        EXPECT_EQ(f.type, c.flashType) << c.time;
        if (c.distance > 0) {
            EXPECT_NEAR(f.azimuth, c.azimuth, 1e-13) << c.time;
            EXPECT_NEAR(f.distance, c.distance, 1e-9) << c.time;
        }
        // A pure function: the same arguments give the same record.
        const LightningFlash g = LightningFlashAt(c.time, c.rate, c.seed, c.type);
        EXPECT_EQ(g.intensity, f.intensity);
        EXPECT_EQ(g.azimuth, f.azimuth);
        EXPECT_EQ(g.distance, f.distance);
        EXPECT_EQ(g.seed, f.seed);
        EXPECT_EQ(g.type, f.type);
    }
}

TEST(LightningFlashAt, VisibleFromItsStartForOnePointFourSeconds) {
    for (int32_t type : {1, 2, 3}) {
        // Just before its start, while its slot is the newest examined: nothing.
        ExpectNoFlash(LightningFlashAt(std::nextafter(kLoneStart, 0.0), 30, 0, type), "early");
        ExpectNoFlash(LightningFlashAt(5.5, 30, 0, type), "slot start");
        // The faint afterglow right before 1.4 s, nothing right after, though slot 11 is still
        // among the four examined until 7.5 s.
        const LightningFlash late = LightningFlashAt(kLoneStart + 1.3999, 30, 0, type);
        EXPECT_EQ(late.seed, kLoneSeed);
        EXPECT_NEAR(late.intensity, 0.12 * std::exp(-4.0 * 1.3999), 1e-9);
        ExpectNoFlash(LightningFlashAt(kLoneStart + 1.4001, 30, 0, type), "old");
        ExpectNoFlash(LightningFlashAt(7.45, 30, 0, type), "old, still examined");
    }
}

// Every half-second slot fires with the chance rate / 120: the firing slots of a long stretch
// of time, each found as the seed of the strongest flash just after its start.
TEST(LightningFlashAt, ThirtyAMinuteFireAQuarterOfTheSlots) {
    for (double seed : {0.0, 77.0}) {
        constexpr int kSlots = 4000;
        std::set<uint32_t> seen;
        for (int step = 0; step < kSlots * 100; ++step) {
            const LightningFlash f = LightningFlashAt(step * 0.005, 30, seed, 0);
            if (f.intensity > 0) seen.insert(f.seed);
        }
        const double share = static_cast<double>(seen.size()) / kSlots;
        EXPECT_NEAR(share, 0.25, 0.025) << seed;  // 3.6 standard deviations of 4000 slots
    }
    // Rates of 120 a minute and more fire every slot.
    std::set<uint32_t> seen;
    for (int step = 0; step < 40000; ++step) {
        const LightningFlash f = LightningFlashAt(step * 0.005, 1e9, 0, 0);
        if (f.intensity > 0) seen.insert(f.seed);
    }
    EXPECT_GE(seen.size(), 398u);  // of 400 slots, a flash may hide behind a neighbour
}

// A requested type changes the type and the stroke timing of a firing slot only: the same
// slots fire, with the same seeds and azimuths, and distances from the same draw.
TEST(LightningFlashAt, RequestedTypeKeepsSlotsSeedsAndDirections) {
    struct Seen {
        double azimuth;
        double distanceDraw;  // the uniform behind the distance
    };
    std::map<int32_t, std::map<uint32_t, Seen>> byType;
    for (int32_t type : {0, 1, 2, 3, 9}) {
        for (int step = 0; step < 60 * 200; ++step) {
            const LightningFlash f = LightningFlashAt(step * 0.005, 30, 4, type);
            if (f.intensity <= 0) continue;
            if (type >= 1 && type <= 3) {
                EXPECT_EQ(f.type, type);
            }
            const double draw =
                f.type == 3 ? (f.distance - 40000.0) / 110000.0 : (f.distance - 3000.0) / 17000.0;
            byType[type][f.seed] = {f.azimuth, draw};
        }
    }
    const auto& mixed = byType[0];
    EXPECT_GT(mixed.size(), 20u);
    for (const auto& [type, flashes] : byType) {
        ASSERT_EQ(flashes.size(), mixed.size()) << type;
        for (const auto& [seed, seen] : flashes) {
            ASSERT_EQ(mixed.count(seed), 1u) << type;
            EXPECT_EQ(seen.azimuth, mixed.at(seed).azimuth);
            EXPECT_NEAR(seen.distanceDraw, mixed.at(seed).distanceDraw, 1e-12);
            EXPECT_GE(seen.distanceDraw, 0.0);
            EXPECT_LT(seen.distanceDraw, 1.0);
        }
    }
}

// Without a requested type, a slot's type follows its draw u = LightningUniform(f, 5): type 1
// below 0.3, type 2 below 0.85, type 3 from there on; every slot fires at this rate, so each
// band of draws, also the narrow one just below 0.85, is met many times.
TEST(LightningFlashAt, MixedTypesFollowTheirDraw) {
    std::map<uint32_t, int32_t> types;
    for (int step = 0; step < 20000; ++step) {
        const LightningFlash f = LightningFlashAt(step * 0.005, 1e9, 2, 0);
        if (f.intensity > 0) types[f.seed] = f.type;
    }
    int nearEnd = 0;
    int counts[4] = {0, 0, 0, 0};
    for (const auto& [seed, type] : types) {
        const double u = LightningUniform(seed, 5u);
        const int32_t expected = u < 0.3 ? 1 : (u < 0.85 ? 2 : 3);
        EXPECT_EQ(type, expected) << seed << " u " << u;
        if (u >= 0.8 && u < 0.85) ++nearEnd;
        ++counts[expected];
    }
    EXPECT_GE(nearEnd, 3);
    EXPECT_GE(counts[1], 20);
    EXPECT_GE(counts[3], 10);
}

TEST(LightningFlashAt, BadInputGivesADefinedRecord) {
    // No flash: rate not above 0, time not finite or too large to hold half-second slots.
    for (double rate : {0.0, -5.0, kNaN, -kInf}) {
        ExpectNoFlash(LightningFlashAt(kLoneStart, rate, 0, 0), "rate");
    }
    for (double time : {kNaN, kInf, -kInf, 0x1p50, -0x1p50, 1e300}) {
        ExpectNoFlash(LightningFlashAt(time, 30, 0, 0), "time");
    }
    // Infinite and huge rates fire every slot, as 120 a minute does.
    for (double rate : {kInf, 1e9}) {
        for (double t : {0.3, 7.7, 1e12}) {
            const LightningFlash a = LightningFlashAt(t, rate, 3, 0);
            const LightningFlash b = LightningFlashAt(t, 120, 3, 0);
            EXPECT_EQ(a.intensity, b.intensity);
            EXPECT_EQ(a.seed, b.seed);
            EXPECT_GT(a.intensity, 0.0);
        }
    }
    // Seeds beyond any integer conversion: the stream of LightningSeedStream, here 0.
    for (double seed : {kNaN, 1e30, kInf}) {
        const LightningFlash a = LightningFlashAt(kLoneStart, 30, seed, 0);
        EXPECT_EQ(a.seed, kLoneSeed) << seed;
        EXPECT_EQ(a.intensity, 1.0) << seed;
    }
    // Times just inside the range and far in the past stay finite.
    for (double t : {0x1p50 - 1.0, -1e14}) {
        const LightningFlash f = LightningFlashAt(t, 1e9, 0, 0);
        EXPECT_TRUE(std::isfinite(f.intensity) && std::isfinite(f.distance)) << t;
        EXPECT_GE(f.intensity, 0.0);
        EXPECT_LE(f.intensity, 1.0);
    }
}

// ---------------------------------------------------------------------------------------------
// Segment end points

TEST(LightningSegment, EndPointsByType) {
    // Flash seed 12345 (the manual flash) at 8 km toward azimuth 0.7, cloud base 1500 m.
    const struct {
        int32_t type;
        Vec3 start, end;
    } cases[] = {
        {1,
         {5022.331590252545, 2700.0, 6229.422536566374},
         {5575.799861902869, 0.0, 5507.009604911753}},
        {2,
         {4342.991361315763, 2134.6740543842316, 9566.527548784363},
         {5964.491634487294, 1914.9568557739258, 2670.947447767454}},
        {3,
         {5153.741497901528, 2500.0, 6118.737498275908},
         {7448.268059754993, 6500.0, 4186.084436562835}},
    };
    for (const auto& c : cases) {
        LightningFlash f;
        f.intensity = 1;
        f.azimuth = 0.7;
        f.distance = 8000;
        f.seed = 12345;
        f.type = c.type;
        Vec3 a, b;
        LightningSegment(f, 1500.0, a, b);
        ExpectNearVec(c.start, a, "start");
        ExpectNearVec(c.end, b, "end");
    }
}

// ---------------------------------------------------------------------------------------------
// The lightning step

SkySettings ManualFlash(int32_t type, double intensity = 1.0) {
    SkySettings s;
    s.flashIntensity = intensity;
    s.flashAzimuth = 0.7;
    s.flashDistance = 8000;
    s.lightningType = type;
    return s;
}

TEST(ChooseFrameLightning, WhatEachTypeLights) {
    constexpr double kExposure = 0.5;
    constexpr double kStorm = 0.25;
    const struct {
        int32_t type;
        double glowGain, radius, channelGain;
        Vec3 start;
    } cases[] = {
        {1, 3.0, 900 + 150, 6.0, {5022.331590252545, 2700.0, 6229.422536566374}},
        {2, 3.0, 1200 + 150, 4.0, {4342.991361315763, 2134.6740543842316, 9566.527548784363}},
        {3, 4.0, 6000, 0.0, {5153.741497901528, 2500.0, 6118.737498275908}},
    };
    for (const auto& c : cases) {
        SkySettings s = ManualFlash(c.type);
        s.lightningIntensity = 2.0;
        const FrameLightning L = ChooseFrameLightning(s, 1500.0, kStorm, kExposure);
        ASSERT_TRUE(L.lit) << c.type;
        EXPECT_EQ(L.flash.seed, 12345u);
        EXPECT_EQ(L.flash.type, c.type);
        EXPECT_EQ(L.strength, 2.0);
        ExpectNearVec(c.start, L.boltStart, "start");
        EXPECT_DOUBLE_EQ(L.boltGlow, c.glowGain * 2.0 / kExposure);
        EXPECT_DOUBLE_EQ(L.boltRadius, c.radius);
        if (c.type == 3) {
            EXPECT_EQ(L.horizonGlowStrength, 2.0);
            EXPECT_EQ(L.horizonGlowAzimuth, 0.7);
            EXPECT_FALSE(L.channel);
        } else {
            EXPECT_EQ(L.horizonGlowStrength, 0.0);
            EXPECT_EQ(L.horizonGlowAzimuth, 0.0);
            EXPECT_TRUE(L.channel);
            // I0 = gain * S * 8000 / max(d, 1500) * exp(-d / 40000) at d = 8000.
            EXPECT_DOUBLE_EQ(L.channelBrightness, c.channelGain * 2.0 * std::exp(-0.2));
        }

        // The record gets the single-precision rounding.
        HSCloudParams P{};
        StoreBoltFields(L, P);
        EXPECT_EQ(P.boltStart[0], static_cast<float>(c.start.x));
        EXPECT_EQ(P.boltStart[1], static_cast<float>(c.start.y));
        EXPECT_EQ(P.boltStart[2], static_cast<float>(c.start.z));
        EXPECT_EQ(P.boltEnd[1], static_cast<float>(L.boltEnd.y));
        EXPECT_EQ(P.boltGlow, static_cast<float>(c.glowGain * 2.0 / kExposure));
        EXPECT_EQ(P.boltRadius, static_cast<float>(c.radius));
    }
    // Near flashes are no brighter than at 1500 m; the exposure counts as at least 1e-12.
    SkySettings s = ManualFlash(1);
    s.flashDistance = 600;
    const FrameLightning L = ChooseFrameLightning(s, 1500.0, 0.0, 0.0);
    EXPECT_DOUBLE_EQ(L.channelBrightness, 6.0 * 8000.0 / 1500.0 * std::exp(-600.0 / 40000.0));
    EXPECT_DOUBLE_EQ(L.boltGlow, 3.0 / 1e-12);
    EXPECT_EQ(L.boltRadius, 900.0);
}

TEST(ChooseFrameLightning, ManualFlashAgainstTheSchedule) {
    // Rate 0 with flash intensity 0.5: the manual flash, strength 0.5 x lightningIntensity.
    {
        SkySettings s = ManualFlash(0, 0.5);
        s.lightningIntensity = 3.0;
        const FrameLightning L = ChooseFrameLightning(s, 1500, 0, 1);
        EXPECT_TRUE(L.lit);
        EXPECT_EQ(L.flash.seed, 12345u);
        EXPECT_EQ(L.flash.type, 1);  // type 0 asks for the mix: the manual flash is type 1
        EXPECT_EQ(L.flash.intensity, 0.5);
        EXPECT_EQ(L.flash.azimuth, 0.7);
        EXPECT_EQ(L.flash.distance, 8000.0);
        EXPECT_EQ(L.strength, 1.5);
        s.lightningIntensity = -1.0;  // counts as 0
        EXPECT_FALSE(ChooseFrameLightning(s, 1500, 0, 1).lit);
    }
    // Against the lone type-1 flash of slot 11 at 0.9 and at 0.7.
    SkySettings s;
    s.lightningRate = 30;
    s.lightningType = 1;
    s.time = 5.803517875940632;  // scheduled intensity 0.9
    EXPECT_NEAR(LightningFlashAt(s.time, 30, 0, 1).intensity, 0.9, 1e-12);
    s.flashIntensity = 2.0;
    FrameLightning L = ChooseFrameLightning(s, 1500, 0, 1);
    EXPECT_EQ(L.flash.seed, 12345u);
    EXPECT_EQ(L.flash.intensity, 1.0);  // clamped
    EXPECT_EQ(L.strength, 1.0);

    s.time = 5.812313880930464;  // scheduled intensity 0.7
    s.flashIntensity = 0.5;
    L = ChooseFrameLightning(s, 1500, 0, 1);
    EXPECT_EQ(L.flash.seed, kLoneSeed);
    EXPECT_NEAR(L.flash.intensity, 0.7, 1e-12);

    // The manual distance is at least 500 m; a NaN distance counts as that least distance.
    for (double d : {0.0, -3000.0, 499.0, kNaN, -kInf}) {
        SkySettings m = ManualFlash(2);
        m.flashDistance = d;
        const FrameLightning F = ChooseFrameLightning(m, 1500, 0, 1);
        EXPECT_EQ(F.flash.distance, 500.0) << d;
        EXPECT_TRUE(F.lit) << d;
        EXPECT_TRUE(std::isfinite(F.boltStart.x) && std::isfinite(F.boltEnd.z)) << d;
    }
    // A manual type outside 1 to 3 is 1.
    for (int32_t type : {-1, 0, 4, 1000}) {
        EXPECT_EQ(ChooseFrameLightning(ManualFlash(type), 1500, 0, 1).flash.type, 1) << type;
    }
}

TEST(ChooseFrameLightning, NothingLitWithoutStrength) {
    const struct {
        double flashIntensity, lightningIntensity, rate;
    } cases[] = {
        // lightningIntensity 0 or below (or NaN): nothing, whatever the flashes.
        {1.0, 0.0, 30},
        {1.0, -2.0, 30},
        {1.0, kNaN, 30},
        // No flash of a strength above 1e-4.
        {0.0, 1.0, 0},
        {-1.0, 1.0, 0},
        {kNaN, 1.0, 0},
        {1e-4, 1.0, 0},
        {1.0, 1e-4, 0},
    };
    for (const auto& c : cases) {
        for (int32_t type : {1, 2, 3}) {
            SkySettings s = ManualFlash(type, c.flashIntensity);
            s.lightningIntensity = c.lightningIntensity;
            s.lightningRate = c.rate;
            s.time = kLoneStart;  // a scheduled flash of intensity 1 when the rate is 30
            const FrameLightning L = ChooseFrameLightning(s, 1500, 0, 1);
            EXPECT_FALSE(L.lit) << c.flashIntensity << " " << c.lightningIntensity;
            EXPECT_EQ(L.horizonGlowStrength, 0.0);
            EXPECT_EQ(L.horizonGlowAzimuth, 0.0);
            EXPECT_FALSE(L.channel);
            HSCloudParams P{};
            StoreBoltFields(L, P);
            EXPECT_EQ(P.boltGlow, 0.0f);
            EXPECT_EQ(P.boltRadius, 0.0f);
            EXPECT_EQ(P.boltStart[1], 0.0f);
            EXPECT_EQ(P.boltEnd[0], 0.0f);
        }
    }
    // Just above the threshold lights.
    SkySettings s = ManualFlash(1, 1.0);
    s.lightningIntensity = 1.0001e-4;
    EXPECT_TRUE(ChooseFrameLightning(s, 1500, 0, 1).lit);
}

TEST(ChooseFrameLightning, BoltsOffRemoveOnlyTheChannel) {
    for (int32_t type : {1, 2, 3}) {
        SkySettings s = ManualFlash(type);
        const FrameLightning on = ChooseFrameLightning(s, 1500, 0.5, 2);
        s.boltsEnabled = false;
        const FrameLightning off = ChooseFrameLightning(s, 1500, 0.5, 2);
        EXPECT_TRUE(on.lit && off.lit);
        EXPECT_EQ(on.channel, type != 3);
        EXPECT_FALSE(off.channel);
        EXPECT_EQ(off.boltStart.x, on.boltStart.x);
        EXPECT_EQ(off.boltEnd.y, on.boltEnd.y);
        EXPECT_EQ(off.boltGlow, on.boltGlow);
        EXPECT_EQ(off.boltRadius, on.boltRadius);
        EXPECT_EQ(off.horizonGlowStrength, on.horizonGlowStrength);
        EXPECT_EQ(off.horizonGlowAzimuth, on.horizonGlowAzimuth);
    }
}

// Bad settings: a flash whose segment or glow would not be finite lights nothing; a cloud base
// at the eye or far above it still gives a finite segment.
TEST(ChooseFrameLightning, BadInputLightsNothingOrSomethingFinite) {
    for (int32_t type : {1, 2, 3}) {
        for (double azimuth : {kNaN, kInf, -kInf}) {
            SkySettings s = ManualFlash(type);
            s.flashAzimuth = azimuth;
            const FrameLightning L = ChooseFrameLightning(s, 1500, 0, 1);
            EXPECT_FALSE(L.lit) << type << " " << azimuth;
            EXPECT_EQ(L.horizonGlowStrength, 0.0);
            EXPECT_FALSE(L.channel);
        }
        SkySettings far = ManualFlash(type);
        far.flashDistance = kInf;
        EXPECT_FALSE(ChooseFrameLightning(far, 1500, 0, 1).lit) << type;
        // Beyond the float range of the record.
        EXPECT_FALSE(ChooseFrameLightning(ManualFlash(type), 1e39, 0, 1).lit) << type;
        // A vanishing exposure counts as 1e-12.
        EXPECT_TRUE(ChooseFrameLightning(ManualFlash(type), 1500, 0, 0.0).lit) << type;
        for (double cb : {0.0, 1e6, 1e30}) {
            const FrameLightning L = ChooseFrameLightning(ManualFlash(type), cb, 0, 1);
            ASSERT_TRUE(L.lit) << type << " " << cb;
            for (double v : {L.boltStart.x, L.boltStart.y, L.boltStart.z, L.boltEnd.x, L.boltEnd.y,
                             L.boltEnd.z, L.boltGlow, L.channelBrightness}) {
                EXPECT_TRUE(std::isfinite(v)) << type << " " << cb;
            }
            EXPECT_GE(L.boltStart.y, cb);
        }
    }
    // The huge and undefined times, rates and seeds of the schedule reach the step unharmed.
    for (double t : {kNaN, kInf, 1e12}) {
        for (double rate : {kNaN, kInf, 1e9}) {
            for (double seed : {kNaN, 1e30, 0.0}) {
                SkySettings s;
                s.time = t;
                s.lightningRate = rate;
                s.seed = seed;
                const FrameLightning L = ChooseFrameLightning(s, 1500, 0, 1);
                if (!L.lit) continue;
                EXPECT_TRUE(std::isfinite(L.boltGlow) && std::isfinite(L.boltStart.x) &&
                            std::isfinite(L.boltEnd.y) && std::isfinite(L.channelBrightness));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// In the render

// A stormy night at 128 x 64 whose cloud record is captured by a renderer that reports clear
// texels, so that the record and the image can be compared without the cost of the clouds.
struct CapturedRender {
    HSCloudParams record{};
    bool called = false;
    SkyImage image;
};

CapturedRender RenderNight(SkySettings s) {
    CapturedRender out;
    s.resolution = 128;
    s.sunDir = {0.0, -0.5, 0.866};
    s.moonEnabled = false;
    s.cloudRenderer = [&out](const HSCloudParams& p, float* buffer) {
        out.record = p;
        out.called = true;
        for (uint64_t t = 0; t < CloudBuffer::FloatCount(p.width, p.height); ++t) {
            buffer[t] = t % kCloudTexelFloats == 3 ? 1.0f : 0.0f;
        }
        return true;
    };
    EXPECT_TRUE(RenderSkyImage(s, out.image, testing::ThreadPool::Shared().AsParallelFor()));
    return out;
}

TEST(LightningInTheRender, NoCloudCoverNoLightning) {
    SkySettings s = ManualFlash(1);
    s.lightningRate = 1e9;
    const CapturedRender lit = RenderNight(s);
    s.flashIntensity = 0;
    s.lightningRate = 0;
    const CapturedRender dark = RenderNight(s);
    EXPECT_FALSE(lit.called);
    EXPECT_EQ(lit.image.pixels, dark.image.pixels);
}

TEST(LightningInTheRender, TheRecordCarriesTheFlashAndTheHorizonGlows) {
    for (int32_t type : {1, 2, 3}) {
        SkySettings s = ManualFlash(type);
        s.cloudCover = 0.7;
        s.storm = 0.5;
        const CapturedRender lit = RenderNight(s);
        ASSERT_TRUE(lit.called);
        // The record the renderer gets carries the flash: storm 0.5 pulls the base of 1500 m
        // to 1100 m, and the night's exposure is (pi / 20) x 10000.
        constexpr double kNightExposure = 0.15707963267948966 * 1e4;
        const FrameLightning L = ChooseFrameLightning(s, 1100.0, 0.5, kNightExposure);
        ASSERT_TRUE(L.lit);
        HSCloudParams expected{};
        StoreBoltFields(L, expected);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(lit.record.boltStart[c], expected.boltStart[c]) << type;
            EXPECT_EQ(lit.record.boltEnd[c], expected.boltEnd[c]) << type;
        }
        if (type == 1) {
            EXPECT_EQ(lit.record.boltStart[1], 2300.0f);
        }
        if (type == 3) {
            EXPECT_EQ(lit.record.boltEnd[1], 6100.0f);
        }
        EXPECT_EQ(lit.record.boltGlow, static_cast<float>((type == 3 ? 4.0 : 3.0) / kNightExposure))
            << type;
        EXPECT_EQ(lit.record.boltRadius, type == 1 ? 1200.0f : type == 2 ? 1500.0f : 6000.0f);

        s.flashIntensity = 0;
        const CapturedRender dark = RenderNight(s);
        EXPECT_EQ(dark.record.boltGlow, 0.0f);
        EXPECT_EQ(dark.record.boltStart[1], 0.0f);
        // Clear texels: only a distant flash changes the image (horizon glow) here, besides
        // the drawn channels of types 1 and 2.
        const SkyImage& a = lit.image;
        const SkyImage& b = dark.image;
        const int W = a.width;
        const int horizonRow = a.height / 2 - 1;
        // Column of azimuth 0.7 (rotation 0): (0.7 / 2 pi + 0.5) W - 0.5.
        const int flashColumn = static_cast<int>((0.7 / kTwoPi + 0.5) * W);
        const int opposite = (flashColumn + W / 2) % W;
        const auto at = [&](const SkyImage& im, int row, int col) {
            return im.pixels[(static_cast<size_t>(row) * W + col) * 3 + 2];
        };
        if (type == 3) {
            EXPECT_GT(at(a, horizonRow, flashColumn) - at(b, horizonRow, flashColumn),
                      0.1f * 0.125f);
            EXPECT_NEAR(at(a, horizonRow, opposite), at(b, horizonRow, opposite), 1e-6f);
        } else {
            EXPECT_EQ(at(a, horizonRow, opposite), at(b, horizonRow, opposite));
        }
    }
}

// Bad lightning settings and cloud bases far from the eye: the render finishes, the record's
// bolt fields are finite (or zero) and the sky rows stay finite.
TEST(LightningInTheRender, BadSettingsRenderFinitely) {
    struct Case {
        const char* name;
        void (*apply)(SkySettings&);
    };
    const Case cases[] = {
        {"time NaN", [](SkySettings& s) { s.time = kNaN; }},
        {"time inf", [](SkySettings& s) { s.time = kInf; }},
        {"time 1e12", [](SkySettings& s) { s.time = 1e12; }},
        {"rate NaN", [](SkySettings& s) { s.lightningRate = kNaN; }},
        {"rate inf", [](SkySettings& s) { s.lightningRate = kInf; }},
        {"seed NaN", [](SkySettings& s) { s.seed = kNaN; }},
        {"seed 1e30", [](SkySettings& s) { s.seed = 1e30; }},
        {"distance 0", [](SkySettings& s) { s.flashDistance = 0; }},
        {"distance negative", [](SkySettings& s) { s.flashDistance = -1e9; }},
        {"distance NaN", [](SkySettings& s) { s.flashDistance = kNaN; }},
        {"azimuth NaN", [](SkySettings& s) { s.flashAzimuth = kNaN; }},
        {"base high", [](SkySettings& s) { s.cloudBaseHeight = 1e7; }},
        {"base far beyond", [](SkySettings& s) { s.cloudBaseHeight = 1e30; }},
        {"base below", [](SkySettings& s) { s.cloudBaseHeight = -1e30; }},
    };
    for (const Case& c : cases) {
        for (int32_t type : {1, 2, 3}) {
            SkySettings s = ManualFlash(type);
            s.lightningRate = 1e9;
            s.time = 3.3;
            s.cloudCover = 0.6;
            c.apply(s);
            const CapturedRender r = RenderNight(s);
            ASSERT_TRUE(r.called) << c.name;
            for (int k = 0; k < 3; ++k) {
                EXPECT_TRUE(std::isfinite(r.record.boltStart[k])) << c.name;
                EXPECT_TRUE(std::isfinite(r.record.boltEnd[k])) << c.name;
            }
            EXPECT_TRUE(std::isfinite(r.record.boltGlow)) << c.name;
            EXPECT_TRUE(std::isfinite(r.record.boltRadius)) << c.name;
            const size_t sky = static_cast<size_t>(r.image.height / 2) * r.image.width * 3;
            for (size_t i = 0; i < sky; ++i) {
                ASSERT_TRUE(std::isfinite(r.image.pixels[i])) << c.name << " " << type << " " << i;
            }
        }
    }
}

}  // namespace
}  // namespace helio
