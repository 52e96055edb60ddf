#include "model/clouds/cloud_shading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "model/clouds/cloud_stage.h"
#include "model/render.h"
#include "model/render_quantities.h"
#include "model/sky_rows.h"
#include "tests/support/cloud_records.h"
#include "tests/support/cloud_reference.h"
#include "tests/support/sanitizer.h"
#include "tests/support/thread_pool.h"

namespace helio {
namespace {

CloudTexel Shade(const HSCloudParams& P, float x, float y, uint32_t seed = 0) {
    CloudTexel t{-1, -1, -1, -1, -1};
    ShadeCloudSample(P, x, y, seed, t);
    return t;
}

void ExpectTexel(const CloudTexel& t, float r, float g, float b, float T, float F,
                 const char* what) {
    EXPECT_EQ(t.r, r) << what;
    EXPECT_EQ(t.g, g) << what;
    EXPECT_EQ(t.b, b) << what;
    EXPECT_EQ(t.transmittance, T) << what;
    EXPECT_EQ(t.fade, F) << what;
}

// A zenith column of the noon record, moved by the wind until the fine density is positive
// without a gap over a long run above the base. Returns the distances of that run.
struct CloudColumn {
    HSCloudParams P;
    float start = 0.0f;  // first dense distance along the zenith ray, m
    float end = 0.0f;
};

CloudColumn FindDenseZenithColumn(float coverage) {
    CloudColumn c{testing::MakeNoonCloudRecord(64, 16)};
    c.P.coverage = coverage;
    const Float3 up = {0.0f, 1.0f, 0.0f};
    for (int i = 0; i < 400; ++i) {
        c.P.windX = 137.0f * i;
        c.P.windZ = -71.0f * i;
        float t = 1500.0f;
        while (t < 2200.0f && !(DensityAt(c.P, EyeRayPoint(up, t), true) > 0.0f)) t += 1.0f;
        const float start = t;
        while (t < 3000.0f && DensityAt(c.P, EyeRayPoint(up, t), true) > 0.0f) t += 1.0f;
        if (t - start > 900.0f) {
            c.start = start;
            c.end = t;
            return c;
        }
    }
    ADD_FAILURE() << "no dense column";
    return c;
}

// ---------------------------------------------------------------------------------------------
// Clear results

TEST(ShadeCloudSample, ClearResults) {
    const struct {
        const char* what;
        void (*change)(HSCloudParams&);
        float y;
    } cases[] = {
        {"at the horizon", [](HSCloudParams&) {}, 16.0f},
        {"below the horizon", [](HSCloudParams&) {}, 23.0f},
        {"no cover of any kind, with rain and shafts",
         [](HSCloudParams& P) {
             P.coverage = 0.0f;
             P.upperAmount = 0.0f;
             P.cellAmount = 0.0f;
             P.rain = 1.0f;
             P.shaftStrength = 5.0f;
         },
         4.5f},
        {"negative amounts",
         [](HSCloudParams& P) {
             P.coverage = -1.0f;
             P.upperAmount = -1.0f;
             P.cellAmount = -1.0f;
         },
         8.5f},
    };
    for (const auto& c : cases) {
        HSCloudParams P = testing::MakeNoonCloudRecord(64, 16);
        P.rain = 0.5f;
        c.change(P);
        for (float x = 0.5f; x < 64.0f; x += 9.0f) {
            ExpectTexel(Shade(P, x, c.y), 0, 0, 0, 1, 0, c.what);
        }
    }
}

TEST(ShadeCloudSample, BaseBelowTheEyeMarchesNoCloud) {
    // The base sphere lies behind every upward ray: no cloud, and the shafts and rain end at
    // once because the eye is already above the base.
    HSCloudParams P = testing::MakeNoonCloudRecord(64, 16);
    P.coverage = 0.8f;
    P.rain = 1.0f;
    const float bases[] = {0.0f, 1.0f, 1.5f};
    for (const float base : bases) {
        P.cloudBase = base;
        for (float y = 0.5f; y < 16.0f; y += 2.0f) {
            for (float x = 0.5f; x < 64.0f; x += 7.0f) {
                const CloudTexel t = Shade(P, x, y);
                EXPECT_EQ(t.transmittance, 1.0f) << base;
                EXPECT_EQ(t.fade, 0.0f) << base;
                EXPECT_EQ(t.r, 0.0f) << base;
            }
        }
    }
}

TEST(ShadeCloudSample, EntryBeyondMaxDistanceGivesNoCloud) {
    // A base at 8 km seen 0.01 rad above the horizon is entered 262 km away.
    HSCloudParams P = testing::MakeNoonCloudRecord(64, 16);
    P.coverage = 0.9f;
    P.cloudBase = 8000.0f;
    const float y = (1.5707963f - 0.01f) * 2.0f * 16.0f / 3.14159265f;
    const float k = P.density * 0.05f;
    for (float x = 0.5f; x < 64.0f; x += 3.0f) {
        const CloudTexel t = Shade(P, x, y, 1);
        EXPECT_EQ(t.transmittance, 1.0f);
        EXPECT_EQ(t.fade, 0.0f);
        // What remains is the shaft pass up to maxDistance.
        const ShaftResult s =
            MarchLightShafts(P, CloudViewDirection(P, x, y), P.maxDistance, x, y, 1, k);
        EXPECT_EQ(t.r, s.lit.x + s.dark.x);
        EXPECT_EQ(t.b, s.lit.z + s.dark.z);
    }
    // Within 250 km the same layer is seen higher up.
    int cloudy = 0;
    for (float x = 0.5f; x < 64.0f; x += 1.0f) cloudy += Shade(P, x, y - 1.0f).fade > 0.0f;
    EXPECT_GT(cloudy, 0);
}

// ---------------------------------------------------------------------------------------------
// Lighting

TEST(ShadeCloudSample, WithoutSunAndMoonTheSkyAloneLights) {
    // Shading is linear in the sky terms when no direct light enters: twice the ambient and
    // sky-light map, exactly twice the radiance; none, none at all.
    for (const int finalQuality : {0, 1}) {
        HSCloudParams P = testing::MakeNoonCloudRecord(32, 8);
        P.coverage = 0.6f;
        P.finalQuality = finalQuality;
        for (int c = 0; c < 3; ++c) {
            P.sunLightLow[c] = 0.0f;
            P.sunLightTop[c] = 0.0f;
            P.moonLight[c] = 0.0f;
        }
        HSCloudParams twice = P;
        HSCloudParams dark = P;
        for (int c = 0; c < 3; ++c) {
            twice.skyAmbient[c] *= 2.0f;
            twice.groundAmbient[c] *= 2.0f;
            dark.skyAmbient[c] = 0.0f;
            dark.groundAmbient[c] = 0.0f;
            for (auto& cell : twice.skyLight) cell[c] *= 2.0f;
            for (auto& cell : dark.skyLight) cell[c] = 0.0f;
        }
        int cloudy = 0;
        for (float y = 0.5f; y < 8.0f; y += 1.0f) {
            for (float x = 0.5f; x < 32.0f; x += 1.0f) {
                const CloudTexel a = Shade(P, x, y);
                const CloudTexel b = Shade(twice, x, y);
                const CloudTexel d = Shade(dark, x, y);
                EXPECT_EQ(b.r, 2.0f * a.r);
                EXPECT_EQ(b.b, 2.0f * a.b);
                EXPECT_EQ(b.transmittance, a.transmittance);
                EXPECT_EQ(d.r, 0.0f);
                EXPECT_EQ(d.transmittance, a.transmittance);
                if (a.transmittance < 0.9f) {
                    ++cloudy;
                    EXPECT_GT(a.b, 0.0f);
                }
            }
        }
        EXPECT_GT(cloudy, 10) << finalQuality;
    }
}

TEST(CloudPhase, EveryLobeIntegratesToOne) {
    const HSCloudParams P = testing::MakeNoonCloudRecord();
    const struct {
        const char* what;
        double (*phase)(const HSCloudParams&, float);
    } cases[] = {
        {"HG 0.8",
         [](const HSCloudParams&, float mu) { return double(HenyeyGreenstein(0.8f, mu)); }},
        {"HG -0.25",
         [](const HSCloudParams&, float mu) { return double(HenyeyGreenstein(-0.25f, mu)); }},
        {"two-lobe mix",
         [](const HSCloudParams&, float mu) { return double(CloudTwoLobePhase(mu)); }},
        {"droplet Draine lobe",
         [](const HSCloudParams& Q, float mu) {
             return double(DraineDropletPhase(Q.mieGDraine, Q.mieAlpha, mu));
         }},
        {"droplet HG lobe",
         [](const HSCloudParams& Q, float mu) { return double(HenyeyGreenstein(Q.mieGHG, mu)); }},
    };
    for (const auto& c : cases) {
        // 2 pi * integral over mu in [-1, 1], finely near mu = 1 where the lobes peak.
        double sum = 0.0;
        const int n = 400000;
        for (int i = 0; i < n; ++i) {
            const double u0 = static_cast<double>(i) / n, u1 = static_cast<double>(i + 1) / n;
            const double mu0 = 1.0 - 2.0 * u0 * u0 * u0 * u0, mu1 = 1.0 - 2.0 * u1 * u1 * u1 * u1;
            sum += c.phase(P, static_cast<float>(0.5 * (mu0 + mu1))) * (mu0 - mu1);
        }
        EXPECT_NEAR(6.283185307179586 * sum, 1.0, 2e-3) << c.what;
    }
    // The droplet phase is the final-quality sun phase; draft uses the mix.
    HSCloudParams Q = P;
    Q.finalQuality = 1;
    EXPECT_EQ(CloudSunPhase(P, 0.3f), CloudTwoLobePhase(0.3f));
    EXPECT_NE(CloudSunPhase(Q, 0.3f), CloudTwoLobePhase(0.3f));
    // Cloud droplets scatter far more sharply forward than the mix.
    EXPECT_GT(CloudSunPhase(Q, 1.0f), 100.0f * CloudTwoLobePhase(1.0f));
}

// ---------------------------------------------------------------------------------------------
// March

TEST(ShadeCloudSample, IterationBudgetEndingInsideCloudIsOpaque) {
    // A thin (density 1e-3) cloud that the march enters and cannot leave within 16 passes of
    // a 2-step budget: the rest of the cloud counts as opaque.
    CloudColumn column = FindDenseZenithColumn(0.9f);
    HSCloudParams& P = column.P;
    P.density = 1e-3f;
    P.shaftStrength = 0.0f;
    P.hazeExtinction = 0.0f;
    P.viewSteps = 2;
    const CloudTexel budget = Shade(P, 0.5f, 0.0f);
    EXPECT_EQ(budget.transmittance, 0.0f);
    EXPECT_GT(budget.r, 0.0f);
    EXPECT_TRUE(std::isfinite(budget.r));
    EXPECT_GT(budget.fade, 0.0f);
    // With the usual budget the march crosses the thin cloud and sees through it.
    P.viewSteps = 48;
    const CloudTexel through = Shade(P, 0.5f, 0.0f);
    EXPECT_GT(through.transmittance, 0.9f);
    EXPECT_LT(through.transmittance, 1.0f);
    EXPECT_LT(through.r, budget.r);
}

TEST(ShadeCloudSample, FinalTransmittanceBelowTwoPercentIsZero) {
    HSCloudParams P = testing::MakeNoonCloudRecord(64, 16);
    P.coverage = 0.7f;
    int zero = 0, partial = 0;
    const float densities[] = {0.05f, 0.2f, 0.5f, 1.0f, 3.0f};
    for (const float density : densities) {
        P.density = density;
        for (float y = 0.5f; y < 16.0f; y += 1.5f) {
            for (float x = 0.5f; x < 64.0f; x += 5.0f) {
                const float T = Shade(P, x, y).transmittance;
                EXPECT_TRUE(T == 0.0f || (T >= 0.02f && T <= 1.0f)) << T;
                zero += T == 0.0f;
                partial += T > 0.02f && T < 0.9f;
            }
        }
    }
    EXPECT_GT(zero, 0);
    EXPECT_GT(partial, 0);
    // With rain in front the product is still 0 for opaque cloud.
    P.density = 3.0f;
    P.rain = 1.0f;
    for (float x = 0.5f; x < 64.0f; x += 5.0f) {
        const CloudTexel t = Shade(P, x, 3.5f);
        EXPECT_TRUE(t.transmittance == 0.0f || t.transmittance >= 0.02f * 0.008f);
    }
}

TEST(ShadeCloudSample, LightningGlowContinuesThroughOpaqueCloud) {
    CloudColumn column = FindDenseZenithColumn(0.9f);
    HSCloudParams& P = column.P;
    P.shaftStrength = 0.0f;
    P.hazeExtinction = 0.0f;
    // Optical depth per unit k along the zenith ray, by 1 m steps.
    const Float3 up = {0.0f, 1.0f, 0.0f};
    std::vector<double> depth(1, 0.0);
    for (float t = column.start; t < column.end; t += 1.0f) {
        depth.push_back(depth.back() + DensityAt(P, EyeRayPoint(up, t + 0.5f), true));
    }
    // k such that the optical depth reaches 6 (T = 0.25 %) 150 m into the cloud.
    const double k = 6.0 / depth[150];
    P.density = static_cast<float>(k / 0.05);
    // A short channel 300 m past that point with a glow radius of 30 m: nothing before 210 m
    // into the cloud is within its reach of 8 radii, while the glow's own transmittance there
    // is still well above 0.02.
    const float boltAt = column.start + 150.0f + 300.0f;
    ASSERT_LT(0.15 * k * depth[450], 3.0);
    P.boltStart[0] = -20.0f;
    P.boltStart[1] = boltAt;
    P.boltEnd[0] = 20.0f;
    P.boltEnd[1] = boltAt;
    P.boltRadius = 30.0f;

    P.boltGlow = 0.0f;
    const CloudTexel dark = Shade(P, 0.5f, 0.0f);
    P.boltGlow = 5.0f;
    const CloudTexel lit = Shade(P, 0.5f, 0.0f);
    EXPECT_EQ(dark.transmittance, 0.0f);
    EXPECT_EQ(lit.transmittance, 0.0f);
    EXPECT_GT(lit.b, dark.b + 1e-4f);
    EXPECT_GT(lit.b - dark.b, lit.r - dark.r);  // the glow is tinted (0.85, 0.9, 1)

    // Moved out of reach of every point of the ray, the channel adds nothing.
    P.boltStart[0] = 5000.0f;
    P.boltEnd[0] = 5040.0f;
    const CloudTexel away = Shade(P, 0.5f, 0.0f);
    EXPECT_EQ(away.b, dark.b);
}

// ---------------------------------------------------------------------------------------------
// Samples per texel

TEST(CloudSamplePosition, NRooksPattern) {
    const struct {
        int n, index;
        float dx, dy;
        uint32_t seed;
    } cases[] = {
        {0, 0, 0.5f, 0.5f, 0u},     {1, 0, 0.5f, 0.5f, 0u},         {-3, 0, 0.5f, 0.5f, 0u},
        {2, 0, 0.125f, 0.125f, 0u}, {2, 1, 0.625f, 0.375f, 1u},     {2, 2, 0.375f, 0.625f, 2u},
        {2, 3, 0.875f, 0.875f, 3u}, {4, 0, 0.03125f, 0.03125f, 0u}, {4, 6, 0.59375f, 0.40625f, 6u},
    };
    for (const auto& c : cases) {
        const CloudSamplePoint s = CloudSamplePosition(c.n, 7, 3, c.index);
        EXPECT_FLOAT_EQ(s.x, 7.0f + c.dx) << c.n << " " << c.index;
        EXPECT_FLOAT_EQ(s.y, 3.0f + c.dy) << c.n << " " << c.index;
        EXPECT_EQ(s.seed, c.seed) << c.n << " " << c.index;
    }
    // Exactly one sample in each of the n^2 sub-columns and sub-rows.
    for (const int n : {2, 3, 4}) {
        std::vector<int> columns(n * n, 0), rows(n * n, 0);
        for (int i = 0; i < n * n; ++i) {
            const CloudSamplePoint s = CloudSamplePosition(n, 0, 0, i);
            ++columns[static_cast<int>(s.x * n * n)];
            ++rows[static_cast<int>(s.y * n * n)];
        }
        for (int i = 0; i < n * n; ++i) {
            EXPECT_EQ(columns[i], 1) << n;
            EXPECT_EQ(rows[i], 1) << n;
        }
    }
}

TEST(RenderCloudRowCpu, AveragesTheSamplesOfEachTexel) {
    for (const int n : {1, 2}) {
        HSCloudParams P = testing::MakeNoonCloudRecord(32, 8);
        P.coverage = 0.6f;
        P.samplesPerAxis = n;
        std::vector<float> buffer(32 * 8 * 5, -7.0f);
        const int row = 5;
        RenderCloudRowCpu(P, buffer.data(), row);
        for (int i = 0; i < 32; ++i) {
            float sum[5] = {0, 0, 0, 0, 0};
            for (int s = 0; s < n * n; ++s) {
                const CloudSamplePoint p = CloudSamplePosition(n, i, row, s);
                const CloudTexel t = Shade(P, p.x, p.y, p.seed);
                const float v[5] = {t.r, t.g, t.b, t.transmittance, t.fade};
                for (int k = 0; k < 5; ++k) sum[k] += v[k];
            }
            for (int k = 0; k < 5; ++k) {
                const float expected = n == 1 ? sum[k] : sum[k] * 0.25f;
                EXPECT_EQ(buffer[(row * 32 + i) * 5 + k], expected) << n << " " << i << " " << k;
            }
        }
        // Only that row is written.
        for (int f = 0; f < 32 * 5 * 5; ++f) ASSERT_EQ(buffer[f], -7.0f);
        for (int f = 32 * 6 * 5; f < 32 * 8 * 5; ++f) ASSERT_EQ(buffer[f], -7.0f);
    }
}

TEST(ShadeCloudSample, SampleSeedChangesOnlyTheStochasticSkyLight) {
    HSCloudParams P = testing::MakeNoonCloudRecord(32, 8);
    P.coverage = 0.6f;
    P.shaftStrength = 0.0f;
    P.hazeExtinction = 0.0f;
    int differ = 0, cloudy = 0;
    for (float x = 0.5f; x < 32.0f; x += 1.0f) {
        const float y = 4.25f;
        P.finalQuality = 0;
        const CloudTexel d0 = Shade(P, x, y, 0);
        const CloudTexel d1 = Shade(P, x, y, 1);
        ExpectTexel(d1, d0.r, d0.g, d0.b, d0.transmittance, d0.fade, "draft ignores the seed");
        P.finalQuality = 1;
        const CloudTexel f0 = Shade(P, x, y, 0);
        const CloudTexel f1 = Shade(P, x, y, 1);
        EXPECT_EQ(f0.transmittance, f1.transmittance);
        if (f0.transmittance < 0.99f) {
            ++cloudy;
            differ += f0.b != f1.b;
        }
    }
    EXPECT_GT(cloudy, 3);
    EXPECT_EQ(differ, cloudy);
}

TEST(RenderCloudRowCpu, ParallelRowsMatchSerialRows) {
    HSCloudParams P = testing::MakeNoonCloudRecord(16, 8);
    P.coverage = 0.6f;
    P.rain = 0.5f;
    P.samplesPerAxis = 2;
    P.finalQuality = 1;
    std::vector<float> serial(16 * 8 * 5), parallel(16 * 8 * 5);
    for (int row = 0; row < 8; ++row) RenderCloudRowCpu(P, serial.data(), row);
    testing::ThreadPool pool(4);
    pool.ParallelFor(8, 1, [&](int row) { RenderCloudRowCpu(P, parallel.data(), row); });
    EXPECT_EQ(serial, parallel);
    for (const float v : serial) EXPECT_TRUE(std::isfinite(v));
}

// ---------------------------------------------------------------------------------------------
// Extreme records

TEST(ShadeCloudSample, ExtremeRecordsStayFiniteAndBounded) {
    const struct {
        const char* what;
        void (*change)(HSCloudParams&);
    } cases[] = {
        {"density 1e6", [](HSCloudParams& P) { P.density = 1e6f; }},
        {"thickness 1e7",
         [](HSCloudParams& P) {
             P.mainThickness = 1e7f;
             P.cloudExtent = 1e7f;
         }},
        {"base 1e6", [](HSCloudParams& P) { P.cloudBase = 1e6f; }},
        {"wind 1e18 m",
         [](HSCloudParams& P) {
             P.windX = 1e18f;
             P.windZ = -1e18f;
         }},
        {"evolution 3e8", [](HSCloudParams& P) { P.evolution = 3e8f; }},
        {"storm 1, rain 1, flash",
         [](HSCloudParams& P) {
             P.storm = 1.0f;
             P.rain = 1.0f;
             P.boltGlow = 50.0f;
             P.boltRadius = 1500.0f;
             P.boltStart[1] = 2000.0f;
             P.boltEnd[0] = 3000.0f;
         }},
        {"final quality, everything",
         [](HSCloudParams& P) {
             P.finalQuality = 1;
             P.upperAmount = 1.0f;
             P.upperBase = 3300.0f;
             P.cloudExtent = 2400.0f;
             P.cellAmount = 1.0f;
             P.coverage = 1.0f;
             P.overcast = 1.0f;
         }},
    };
    for (const auto& c : cases) {
        HSCloudParams P = testing::MakeNoonCloudRecord(16, 4);
        P.coverage = 0.6f;
        c.change(P);
        for (float y = 0.5f; y < 4.0f; y += 1.0f) {
            for (float x = 0.5f; x < 16.0f; x += 3.0f) {
                const CloudTexel t = Shade(P, x, y);
                const float v[5] = {t.r, t.g, t.b, t.transmittance, t.fade};
                for (const float f : v) EXPECT_TRUE(std::isfinite(f)) << c.what;
                EXPECT_GE(t.transmittance, 0.0f) << c.what;
                EXPECT_LE(t.transmittance, 1.0f) << c.what;
                EXPECT_GE(t.fade, 0.0f) << c.what;
            }
        }
    }
}

TEST(RenderCloudRowCpu, RecordsOfExtremeSettingsRenderFinite) {
    // The record as the cloud stage fills it (over a black sky-view table) for settings far
    // outside their ranges; every texel of the CPU buffer must come out finite.
    const struct {
        const char* what;
        void (*change)(SkySettings&);
    } cases[] = {
        {"density 1e6", [](SkySettings& s) { s.cloudDensity = 1e6; }},
        {"thickness 1e7 m", [](SkySettings& s) { s.cloudThickness = 1e7; }},
        {"base 1e6 m", [](SkySettings& s) { s.cloudBaseHeight = 1e6; }},
        {"wind 1e9 m/s for 1e9 s",
         [](SkySettings& s) {
             s.windSpeed = 1e9;
             s.time = 1e9;
         }},
        {"storm NaN, rain NaN",
         [](SkySettings& s) {
             s.storm = std::numeric_limits<double>::quiet_NaN();
             s.rain = std::numeric_limits<double>::quiet_NaN();
         }},
        {"storm 5, rain 5",
         [](SkySettings& s) {
             s.storm = 5;
             s.rain = 5;
         }},
        {"all at once",
         [](SkySettings& s) {
             s.cloudDensity = 1e6;
             s.cloudThickness = 1e7;
             s.windSpeed = 1e9;
             s.time = 1e9;
             s.storm = 5;
             s.rain = 5;
             s.finalQuality = 1;
         }},
    };
    for (const auto& c : cases) {
        SkySettings settings;
        settings.resolution = 128;
        settings.cloudCover = 0.6;
        c.change(settings);
        RenderQuantities q = ComputeRenderQuantities(settings, 128, 64);
        q.skyView.entries.assign(static_cast<size_t>(SkyViewTable::kRows) * SkyViewTable::kColumns,
                                 Vec3{});
        PrepareSkyRows(settings, q);
        HSCloudParams P{};
        FillCloudParams(settings, q, ComputeCloudLayerGeometry(settings), P);
        SetCpuRendererSize(settings, q, P);
        P.finalQuality = settings.finalQuality;
        std::vector<float> buffer(static_cast<size_t>(P.width) * P.height * 5, -1.0f);
        // Rows from the zenith to the horizon, which marches farthest.
        for (int row = 0; row < P.height; row += 5) {
            RenderCloudRowCpu(P, buffer.data(), row);
            for (int f = row * P.width * 5; f < (row + 1) * P.width * 5; ++f) {
                ASSERT_TRUE(std::isfinite(buffer[static_cast<size_t>(f)])) << c.what << " " << f;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Against the reference transcription (tests/support/cloud_reference.cpp), on the records the
// cloud stage builds for every settings mix.

TEST(ShadeCloudSample, AgreesWithTheReferenceOnTheStagesRecords) {
    if (testing::kUnderSanitizer) GTEST_SKIP() << testing::kValuesInTheOptimisedBuild;
    // Most texels come out bit for bit (four in five at least, per channel); the others were
    // rounded in another order somewhere along the march. The march is a chain of thresholds
    // (cloud found or not, fine or coarse, opaque or not), so a last-place difference could
    // move a step and change a texel by more than rounding: every channel must agree within
    // 1e-3 (1e-4 of the mean magnitude near 0) in all but one sample in 150.
    constexpr int kSamples = 300;
    const char* channels[] = {"red", "green", "blue", "transmittance", "fade"};
    for (const testing::DriverCloudRecord& record : testing::DriverCloudRecords()) {
        const HSCloudParams& P = record.P;
        reference::Agreement a[5];
        reference::PointStream pick(1234u + static_cast<uint32_t>(record.name.size()));
        // A veil sample marches its whole budget: a few of them suffice.
        const int samples = record.name == "veil" ? kSamples / 20 : kSamples;
        for (int i = 0; i < samples; ++i) {
            const float x = pick.In(0.0f, static_cast<float>(P.width));
            const float y = pick.In(0.0f, static_cast<float>(P.height));
            const uint32_t seed = static_cast<uint32_t>(i) %
                                  static_cast<uint32_t>(P.samplesPerAxis * P.samplesPerAxis);
            const reference::Texel ref = reference::ShadeCloudSample(P, x, y, seed);
            const CloudTexel got = Shade(P, x, y, seed);
            const float g[5] = {got.r, got.g, got.b, got.transmittance, got.fade};
            const std::string where = record.name + " texel (" + std::to_string(x) + ", " +
                                      std::to_string(y) + ") seed " + std::to_string(seed);
            for (int c = 0; c < 5; ++c) a[c].Add(ref.v[c], g[c], where);
        }
        for (int c = 0; c < 5; ++c) {
            const reference::Agreement::Result r = a[c].Check(1e-3, 1e-4);
            const std::string what = record.name + " " + channels[c] + ": " + r.Summary();
            EXPECT_LE(r.outside, r.total / 150) << what;
            EXPECT_GE(r.exact, r.total * 4 / 5) << what;
        }
    }
}

}  // namespace
}  // namespace helio
