#include "model/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "model/astronomy.h"
#include "model/sky_image_io.h"
#include "model/sky_tables.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/byte_hash.h"
#include "tests/support/test_constants.h"
#include "tests/support/thread_pool.h"

namespace helio {
namespace {

using testing::kDeg;
constexpr double kExposureScale = 0.15707963267948966;

Vec3 DirectionAtElevation(double el) {
    return {0.0, std::sin(el), std::cos(el)};
}

// A night without moon: no multiple-scattering table and an all-zero sky-view table, so the
// driver's own structure is tested without the atmosphere's cost.
SkySettings SmallSettings(int resolution = 128) {
    SkySettings s;
    s.resolution = resolution;
    s.sunDir = DirectionAtElevation(-30 * kDeg);
    s.moonEnabled = false;
    return s;
}

TEST(RenderSkyImage, SizeRules) {
    struct Case {
        int32_t resolution, width, height;
    };
    const Case cases[] = {{0, 64, 32},  {-5, 64, 32},   {63, 64, 32},   {64, 64, 32},
                          {65, 65, 32}, {101, 101, 50}, {256, 256, 128}};
    for (const auto& c : cases) {
        SkyImage image;
        ASSERT_TRUE(RenderSkyImage(SmallSettings(c.resolution), image,
                                   testing::ThreadPool::Shared().AsParallelFor()))
            << c.resolution;
        EXPECT_EQ(image.width, c.width) << c.resolution;
        EXPECT_EQ(image.height, c.height) << c.resolution;
        EXPECT_TRUE(image.Usable());
        EXPECT_FALSE(image.cloudsOnGpu);
    }
}

TEST(RenderSkyImage, ReusesAndResizesAnImageGivenAgain) {
    SkyImage image;
    const auto pf = testing::ThreadPool::Shared().AsParallelFor();
    ASSERT_TRUE(RenderSkyImage(SmallSettings(256), image, pf));  // grows the image
    ASSERT_TRUE(RenderSkyImage(SmallSettings(128), image, pf));
    EXPECT_EQ(image.width, 128);
    EXPECT_EQ(image.pixels.size(), 128u * 64u * 3u);
}

TEST(ComputeRenderQuantities, ExposureFollowsTheSunBelowTheHorizon) {
    struct Case {
        double sunEl, brightness, nightBoost, exposure;
    };
    const double smooth6 = 0.5 * 0.5 * (3 - 2 * 0.5);  // smoothstep at 6 degrees below
    const Case cases[] = {
        {30 * kDeg, 1.0, 10000.0, kExposureScale},
        {0.0, 2.0, 10000.0, kExposureScale * 2.0},
        {-6 * kDeg, 1.0, 10000.0, kExposureScale * std::pow(10000.0, smooth6)},
        {-12 * kDeg, 1.0, 10000.0, kExposureScale * 10000.0},
        {-40 * kDeg, 3.0, 100.0, kExposureScale * 300.0},
        {-40 * kDeg, 1.0, 0.25, kExposureScale},  // a night boost below 1 acts as 1
        {-40 * kDeg, -1.0, 100.0, 0.0},           // negative brightness counts as 0
    };
    for (const auto& c : cases) {
        SkySettings s;
        s.sunDir = DirectionAtElevation(c.sunEl);
        s.brightness = c.brightness;
        s.nightBoost = c.nightBoost;
        const RenderQuantities q = ComputeRenderQuantities(s, 64, 32);
        EXPECT_NEAR(q.exposure, c.exposure, 1e-12 * std::max(1.0, c.exposure)) << c.sunEl;
    }
}

TEST(ComputeRenderQuantities, GatesAndMoonlight) {
    struct Case {
        double sunEl, moonEl, phase;
        bool moonEnabled;
        bool sunUp, moonOn, moonUp;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {10 * kDeg, 10 * kDeg, 1.0, true, true, true, true},
        {-19.9 * kDeg, -4.9 * kDeg, 0.5, true, true, true, true},
        {-20.1 * kDeg, -5.1 * kDeg, 0.5, true, false, true, false},
        {-25 * kDeg, 30 * kDeg, 0.0, true, false, false, false},  // phase 0: no moon at all
        {-25 * kDeg, 30 * kDeg, 1.0, false, false, false, false},
        {-25 * kDeg, 30 * kDeg, nan, true, false, false, false},
        {-25 * kDeg, 30 * kDeg, 7.0, true, false, true, true},  // phase clamps to 1
    };
    for (const auto& c : cases) {
        SkySettings s;
        s.sunDir = DirectionAtElevation(c.sunEl) * 3.0;  // stored directions need not be unit
        s.moonDir = DirectionAtElevation(c.moonEl);
        s.moonPhase = c.phase;
        s.moonEnabled = c.moonEnabled;
        const RenderQuantities q = ComputeRenderQuantities(s, 64, 32);
        EXPECT_NEAR(q.sunEl, c.sunEl, 1e-12);
        EXPECT_NEAR(Length(q.sun), 1.0, 1e-15);
        EXPECT_EQ(q.sunUp, c.sunUp) << c.sunEl;
        EXPECT_EQ(q.moonOn, c.moonOn) << c.phase;
        EXPECT_EQ(q.moonUp, c.moonUp) << c.moonEl;
        if (c.moonOn) {
            EXPECT_DOUBLE_EQ(q.moonLight, std::pow(std::min(c.phase, 1.0), 1.5) * 5e-5);
        }
    }
}

TEST(ComputeRenderQuantities, DegenerateDirectionsPointUpAndHazeClamps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    SkySettings s;
    s.sunDir = {0, 0, 0};
    s.moonDir = {nan, nan, nan};
    s.haze = -3.0;
    RenderQuantities q = ComputeRenderQuantities(s, 64, 32);
    EXPECT_EQ(q.sun.y, 1.0);
    EXPECT_EQ(q.moon.y, 1.0);
    EXPECT_DOUBLE_EQ(q.sunEl, kHalfPi);
    EXPECT_EQ(q.haze, 0.0);
    s.haze = nan;
    q = ComputeRenderQuantities(s, 64, 32);
    EXPECT_EQ(q.haze, 0.0);
}

// Also for an image given again with other contents in its storage: stage 0 zeroes what it
// reuses.
TEST(RenderSkyImage, GroundDisabledLeavesExactZeros) {
    SkySettings s;  // a lit sky, so that a ground stage run by mistake would show
    s.resolution = 128;
    s.groundEnabled = false;
    SkyImage fresh;
    SkyImage kept;
    kept.width = 256;
    kept.height = 128;
    kept.pixels.assign(256u * 128u * 3u, 7.0f);
    for (SkyImage* image : {&fresh, &kept}) {
        ASSERT_TRUE(RenderSkyImage(s, *image, testing::ThreadPool::Shared().AsParallelFor()));
        ASSERT_EQ(image->pixels.size(), 128u * 64u * 3u);
        ASSERT_GT(image->pixels[(static_cast<size_t>(image->height / 2) - 1) * image->width * 3],
                  0.0f);
        for (size_t i = static_cast<size_t>(image->height / 2) * image->width * 3;
             i < image->pixels.size(); ++i)
            ASSERT_EQ(image->pixels[i], 0.0f) << i;
    }
    EXPECT_EQ(fresh.pixels, kept.pixels);
}

TEST(RenderSkyImage, ImageAllocationFailureLeavesAnEmptyImage) {
    SkyImage image;
    image.width = 3;
    image.height = 1;
    image.pixels.assign(9, 1.0f);
    image.cloudsOnGpu = true;
    {
        testing::ScopedAllocationFailure fail(256u * 128u * 3u * sizeof(float));
        EXPECT_FALSE(RenderSkyImage(SmallSettings(256), image, testing::SerialParallelFor()));
        EXPECT_EQ(fail.Failed(), 1);
    }
    EXPECT_EQ(image.width, 0);
    EXPECT_EQ(image.height, 0);
    EXPECT_TRUE(image.pixels.empty());
    EXPECT_FALSE(image.cloudsOnGpu);
}

// Storage large enough is reused without a new allocation; storage too small is released
// before the new one is asked for, so a failure then leaves the image empty as well.
TEST(RenderSkyImage, ImageStorageIsReusedOrReplaced) {
    const size_t bytes = 256u * 128u * 3u * sizeof(float);
    SkyImage image;
    ASSERT_TRUE(RenderSkyImage(SmallSettings(256), image, testing::SerialParallelFor()));
    const float* storage = image.pixels.data();
    {
        testing::ScopedAllocationFailure fail(bytes, -1);
        EXPECT_TRUE(RenderSkyImage(SmallSettings(256), image, testing::SerialParallelFor()));
        EXPECT_EQ(fail.Failed(), 0);
    }
    EXPECT_EQ(image.pixels.data(), storage);
    EXPECT_TRUE(image.Usable());

    const size_t larger = 512u * 256u * 3u * sizeof(float);
    testing::ScopedAllocationFailure fail(larger);
    EXPECT_FALSE(RenderSkyImage(SmallSettings(512), image, testing::SerialParallelFor()));
    EXPECT_EQ(fail.Failed(), 1);
    EXPECT_EQ(image.width, 0);
    EXPECT_EQ(image.pixels.capacity(), 0u);
}

TEST(RenderSkyImage, AbsurdResolutionsAreMemoryExhaustionNotExceptions) {
    // 1e6 px: terabytes of pixels, refused by the allocator. INT32_MAX: past what the vector
    // can hold at all.
    for (int32_t resolution : {1000000, std::numeric_limits<int32_t>::max()}) {
        SkyImage image;
        bool result = true;
        EXPECT_NO_THROW(result = RenderSkyImage(SmallSettings(resolution), image,
                                                testing::SerialParallelFor()));
        EXPECT_FALSE(result) << resolution;
        EXPECT_FALSE(image.Usable());
    }
}

TEST(RenderSkyImage, SkyViewAllocationFailureEndsTheRender) {
    SkyImage image;
    testing::ScopedAllocationFailure fail(256u * 1024u * sizeof(Vec3));
    EXPECT_FALSE(RenderSkyImage(SmallSettings(128), image, testing::SerialParallelFor()));
    EXPECT_EQ(fail.Failed(), 1);
    EXPECT_EQ(image.width, 128);  // keeps its size; the caller discards it
}

TEST(RenderSkyImage, EmptyParallelForIsAnError) {
    SkyImage image;
    EXPECT_THROW(RenderSkyImage(SmallSettings(), image, ParallelForFn{}), std::invalid_argument);
}

TEST(RenderSkyImage, ExceptionFromARowBodyLeavesTheRender) {
    SkyImage image;
    const ParallelForFn failing = [](int count, const ParallelBody&) {
        if (count > 0) throw std::runtime_error("job system failure");
    };
    EXPECT_THROW(RenderSkyImage(SmallSettings(), image, failing), std::runtime_error);
}

TEST(RenderSkyImage, NaNSettingsRenderAFiniteImage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    SkySettings s = SmallSettings(128);
    s.sunDir = {nan, nan, nan};
    s.moonDir = {nan, 0, 0};
    s.haze = nan;
    s.brightness = nan;
    s.nightBoost = nan;
    s.moonPhase = nan;
    s.groundColor = {nan, 0.2, 0.2};
    s.cloudCover = nan;
    s.auroraActivity = nan;
    s.starBrightness = nan;
    SkyImage image;
    ASSERT_TRUE(RenderSkyImage(s, image, testing::ThreadPool::Shared().AsParallelFor()));
    const size_t groundStart = static_cast<size_t>(image.height / 2) * image.width * 3;
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        // The NaN ground albedo's red channel is the only NaN source that reaches the image.
        if (i >= groundStart && i % 3 == 0) continue;
        ASSERT_TRUE(std::isfinite(image.pixels[i])) << i;
    }
}

// The default clear sky (sun 30 degrees up, full moon 25 degrees up, point stars, ground)
// and its Radiance file, pinned to the fingerprints of the build before the stage-0 zero fill,
// the multiple-scattering items and the encoder moved onto the parallel loop: the same pixels
// and bytes, whether the image is new or given again with stale contents, and whether the
// rows are encoded serially or in parallel. 4096 wide in the optimised build; 1024 under the
// sanitizers, which run about ten times slower.
TEST(RenderSkyImage, ClearSkyPixelsAndHdrBytesArePinned) {
    struct PinnedRender {
        int32_t resolution;
        uint64_t pixels;
        uint64_t hdr;
        size_t hdrSize;
    };
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr PinnedRender kPinned{1024, 0x7bb66936666d3937ull, 0x207804610eb77207ull, 292969};
#else
    constexpr PinnedRender kPinned{4096, 0x611605c82d2f1f43ull, 0x35a67cc156f09276ull, 1661994};
#endif
    SkySettings s;
    s.resolution = kPinned.resolution;
    const ParallelForFn pf = testing::ThreadPool::Shared().AsParallelFor(16);

    SkyImage image;
    ASSERT_TRUE(RenderSkyImage(s, image, pf));
    const size_t pixelBytes = image.pixels.size() * sizeof(float);
    EXPECT_EQ(testing::Fnv1a64(image.pixels.data(), pixelBytes), kPinned.pixels) << "new image";

    std::vector<uint8_t> serial;
    std::vector<uint8_t> parallel{1, 2, 3};
    ASSERT_TRUE(EncodeHdr(image, serial));
    ASSERT_TRUE(EncodeHdr(image, parallel, pf));
    EXPECT_EQ(serial.size(), kPinned.hdrSize);
    EXPECT_EQ(testing::Fnv1a64(serial.data(), serial.size()), kPinned.hdr) << "serial encoder";
    EXPECT_EQ(testing::Fnv1a64(parallel.data(), parallel.size()), kPinned.hdr) << "parallel";

    std::fill(image.pixels.begin(), image.pixels.end(), -3.0f);
    image.cloudsOnGpu = false;
    ASSERT_TRUE(RenderSkyImage(s, image, pf));
    EXPECT_EQ(testing::Fnv1a64(image.pixels.data(), pixelBytes), kPinned.pixels) << "kept image";
}

// The thin sheets and the clouds under them: rows are independent, so the image does not
// depend on how the rows are spread over threads.
TEST(RenderSkyImage, SheetsGiveTheSameImageOnOneAndEightThreads) {
    SkySettings s;
    s.resolution = 160;  // 10 blocks of 16 columns
    s.streakSheetCover = 0.5;
    s.rippleSheetCover = 0.5;
    s.thickSheetCover = 0.5;
    s.cloudCover = 0.4;
    s.time = 600.0;
    s.seed = 11.0;
    testing::ThreadPool one(1);
    testing::ThreadPool eight(8);
    SkyImage a, b;
    ASSERT_TRUE(RenderSkyImage(s, a, one.AsParallelFor()));
    ASSERT_TRUE(RenderSkyImage(s, b, eight.AsParallelFor(1)));
    EXPECT_EQ(a.pixels, b.pixels);
}

// Absurd sheet settings all at once: the render finishes and no pixel is NaN or infinite.
TEST(RenderSkyImage, AbsurdSheetSettingsRenderAFiniteImage) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double covers, streakAltitude, thickAltitude, windSpeed, time, scale;
    };
    const Case cases[] = {{nan, nan, nan, nan, nan, nan},
                          {1e30, 1e30, 1e30, 1e9, 1e9, 0.0},
                          {inf, inf, -inf, inf, 1e9, -2.0},
                          {0.7, -1e30, -5.0, 1e9, nan, inf}};
    for (const Case& c : cases) {
        SkySettings s;
        s.resolution = 128;
        s.streakSheetCover = s.rippleSheetCover = s.thickSheetCover = c.covers;
        s.streakSheetAltitude = c.streakAltitude;
        s.thickSheetAltitude = c.thickAltitude;
        s.windSpeed = c.windSpeed;
        s.time = c.time;
        s.cloudScale = c.scale;
        s.cloudCover = 0.3;
        SkyImage image;
        ASSERT_TRUE(RenderSkyImage(s, image, testing::ThreadPool::Shared().AsParallelFor()));
        for (size_t i = 0; i < image.pixels.size(); ++i) {
            ASSERT_TRUE(std::isfinite(image.pixels[i])) << c.covers << " at " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Stage order

// Which image rows a step of the render changed.
enum class Rows { None, Sky, Ground, Both };

const char* RowsName(Rows r) {
    switch (r) {
        case Rows::None:
            return "nothing";
        case Rows::Sky:
            return "sky rows";
        case Rows::Ground:
            return "ground rows";
        case Rows::Both:
            return "sky and ground rows";
    }
    return "?";
}

// One step of a render as its caller sees it: a parallel loop of `count` bodies, or (count 0)
// the serial work between two loops that changed the image.
struct RenderStep {
    const char* what;
    int count;
    Rows writes;
};

// A ParallelForFn that runs every loop on the shared pool and notes, for every loop and for
// the serial work between loops, which rows of the image it changed.
class RenderRecorder {
  public:
    explicit RenderRecorder(const SkyImage& image) : image_(image) {}

    ParallelForFn Fn() {
        return [this](int count, const ParallelBody& body) {
            NoteSerialWrites();
            testing::ThreadPool::Shared().ParallelFor(count, 16, body);
            const std::vector<uint64_t> after = RowHashes();
            steps.push_back({"", count, Changed(last_, after)});
            last_ = after;
        };
    }

    // Serial work after the last loop.
    void Finish() { NoteSerialWrites(); }

    std::vector<RenderStep> steps;

  private:
    void NoteSerialWrites() {
        const std::vector<uint64_t> now = RowHashes();
        if (last_.empty()) {
            // Stage 0 has just sized the image; its zeroing is the first loop.
            last_ = now;
        }
        const Rows changed = Changed(last_, now);
        if (changed != Rows::None) steps.push_back({"", 0, changed});
        last_ = now;
    }

    uint64_t HashRow(const float* p) const {
        uint64_t h = 1469598103934665603ull;
        for (int i = 0; i < image_.width * 3; ++i) {
            uint32_t bits = 0;
            std::memcpy(&bits, p + i, 4);
            h = (h ^ bits) * 1099511628211ull;
        }
        return h;
    }
    std::vector<uint64_t> RowHashes() const {
        std::vector<uint64_t> h(static_cast<size_t>(image_.height));
        for (int row = 0; row < image_.height; ++row) {
            h[row] = HashRow(image_.pixels.data() + static_cast<size_t>(row) * image_.width * 3);
        }
        return h;
    }
    Rows Changed(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) const {
        bool sky = false, ground = false;
        for (size_t row = 0; row < a.size() && row < b.size(); ++row) {
            if (a[row] == b[row]) continue;
            (static_cast<int>(row) < image_.height / 2 ? sky : ground) = true;
        }
        if (sky && ground) return Rows::Both;
        if (sky) return Rows::Sky;
        return ground ? Rows::Ground : Rows::None;
    }

    const SkyImage& image_;
    std::vector<uint64_t> last_;
};

std::string Describe(const std::vector<RenderStep>& steps) {
    std::string text;
    for (const RenderStep& s : steps) {
        text += "  ";
        if (s.what[0] != '\0') text += std::string(s.what) + ": ";
        text += s.count > 0 ? "loop of " + std::to_string(s.count) : std::string("serial");
        text += std::string(", writes ") + RowsName(s.writes) + "\n";
    }
    return text;
}

// A sky that runs every stage: the sun low enough to show its disc, the moon up, stars,
// aurora, the three sheets, storm clouds with rain and a manual flash, and the ground.
SkySettings EveryStageSettings(bool night) {
    SkySettings s;
    s.resolution = 160;  // 160 x 80, halfH 40, CPU cloud buffer 80 x 20
    s.sunDir = DirectionFromAngles(night ? -30.0 * kDeg : 8.0 * kDeg, 1.2);
    s.moonDir = DirectionFromAngles(35.0 * kDeg, 4.0);
    s.moonPhase = 0.7;
    s.starBrightness = 1.0;
    s.auroraActivity = 4.0;
    s.streakSheetCover = 0.5;
    s.rippleSheetCover = 0.4;
    s.thickSheetCover = 0.3;
    s.cloudCover = 0.9;
    s.storm = 0.4;
    s.rain = 0.5;
    s.flashIntensity = 1.0;
    s.lightningType = 1;
    s.groundEnabled = true;
    return s;
}

// The order of the thirteen stages, as seen through the parallel loops they hand out and the
// rows of the image each writes. Stages that run serially (stars, discs, bolts) show as one
// serial step between the loops around them.
TEST(RenderSkyImage, StagesRunInTheirOrder) {
    // An empty cache: the day builds its multiple-scattering table, the night reuses it.
    StoreMsTable(0.0, nullptr);
    for (bool night : {false, true}) {
        const SkySettings s = EveryStageSettings(night);
        // Storage given again, with other contents, so that stage 0's zeroing shows in every
        // row.
        SkyImage image;
        image.pixels.assign(160u * 80u * 3u, 1.0f);
        RenderRecorder recorder(image);
        const uint64_t builds = MsTableBuildCount();
        ASSERT_TRUE(RenderSkyImage(s, image, recorder.Fn()));
        recorder.Finish();
        const int W = 160, halfH = 40, cloudRows = 20, auroraRows = 20;
        std::vector<RenderStep> expected = {{"0 image zeroed", 2 * halfH, Rows::Both}};
        if (MsTableBuildCount() > builds) {
            expected.push_back({"1 multiple-scattering paths", kMsPathItems, Rows::None});
            expected.push_back({"1 multiple-scattering entries", kMsEntryItems, Rows::None});
        }
        const RenderStep rest[] = {
            {"2 sky-view table", 256, Rows::None},
            {"4 sky rows", halfH, Rows::Sky},
            {"5-7 stars, moon disc, sun disc", 0, Rows::Sky},
            {"8 aurora march", auroraRows, Rows::None},
            {"8 aurora horizontal blur", auroraRows, Rows::None},
            {"8 aurora vertical blur", auroraRows, Rows::None},
            {"8 aurora added to the sky rows", halfH, Rows::Sky},
            {"9 streak sheet", halfH, Rows::Sky},
            {"9 ripple sheet", halfH, Rows::Sky},
            {"10 thick sheet", halfH, Rows::Sky},
            {"11 CPU cloud rows", cloudRows, Rows::None},
            {"11 row medians", halfH, Rows::None},
            {"11 cloud horizon smoothing", cloudRows, Rows::None},
            {"11 cloud composite", halfH, Rows::Sky},
            {"11 lightning channel", 0, Rows::Sky},
            // The irradiance's row sums run as a loop of their own, added up in row order.
            {"12 sky row sums for the irradiance", halfH, Rows::None},
            {"12 filtered horizon row", W, Rows::None},
            {"12 ground rows", halfH, Rows::Ground},
        };
        expected.insert(expected.end(), std::begin(rest), std::end(rest));

        bool same = recorder.steps.size() == expected.size();
        for (size_t i = 0; same && i < expected.size(); ++i) {
            same = recorder.steps[i].count == expected[i].count &&
                   recorder.steps[i].writes == expected[i].writes;
        }
        EXPECT_TRUE(same) << (night ? "night" : "day") << "\nexpected:\n"
                          << Describe(expected) << "got:\n"
                          << Describe(recorder.steps);

        // The ground is lit by the finished sky, clouds included: deep ground rows hold the
        // horizontal irradiance of the upper half times the albedo over pi.
        const int H = image.height;
        double E[3] = {0.0, 0.0, 0.0};
        for (int r = 0; r < halfH; ++r) {
            const double el = kHalfPi - (r + 0.5) / H * kPi;
            const double w = std::sin(el) * std::cos(el) * (kTwoPi / W) * (kPi / H);
            double sum[3] = {0.0, 0.0, 0.0};
            for (int col = 0; col < W; ++col) {
                for (int c = 0; c < 3; ++c) {
                    sum[c] += image.pixels[(static_cast<size_t>(r) * W + col) * 3 + c];
                }
            }
            for (int c = 0; c < 3; ++c) E[c] += w * sum[c];
        }
        const double albedo[3] = {s.groundColor.x, s.groundColor.y, s.groundColor.z};
        for (int c = 0; c < 3; ++c) {
            const double g = E[c] * albedo[c] / kPi;
            EXPECT_NEAR(image.pixels[(static_cast<size_t>(H - 1) * W + 7) * 3 + c], g, 1e-6 * g)
                << (night ? "night" : "day") << " channel " << c;
        }
    }
}

// Sun and moon directions with infinite, NaN, huge and tiny components: every stage that reads
// them (both lookup tables, the discs, the sheets and the clouds) renders a finite sky, and the
// sky is exactly that of the direction the vector stands for: straight up for a vector without
// a direction, the vector's own direction for exact power-of-two multiples of a unit vector.
// Each case is a test of its own, for the renders are long under the sanitizers.
namespace extreme_directions {

using testing::kInf;
using testing::kNaN;
constexpr Vec3 kLow{0.48, 0.6, 0.64};  // unit length, 36.9 degrees up
constexpr Vec3 kEast{0.8, 0.0, -0.6};  // unit length, on the horizon
constexpr Vec3 kUp{0.0, 1.0, 0.0};

Vec3 Times(const Vec3& v, int exponent) {
    return Vec3{std::ldexp(v.x, exponent), std::ldexp(v.y, exponent), std::ldexp(v.z, exponent)};
}

struct Case {
    const char* name;
    Vec3 sun, moon;   // as stored in the settings
    bool straightUp;  // both stand for straight up; else sun low and moon east
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

SkyImage Render(const Vec3& sun, const Vec3& moon) {
    SkySettings s;
    s.resolution = 64;
    s.sunDir = sun;
    s.moonDir = moon;
    s.cloudCover = 0.4;
    s.streakSheetCover = 0.5;
    s.thickSheetCover = 0.3;
    SkyImage image;
    EXPECT_TRUE(RenderSkyImage(s, image, testing::ThreadPool::Shared().AsParallelFor()));
    return image;
}

// The sky of straight up or of the low sun and the eastern moon, rendered once per process.
const SkyImage& Meant(bool straightUp) {
    static const SkyImage up = Render(kUp, kUp);
    if (straightUp) return up;
    static const SkyImage low = Render(kLow, kEast);
    return low;
}

class NonFiniteAndExtremeDirections : public ::testing::TestWithParam<Case> {};

TEST_P(NonFiniteAndExtremeDirections, RenderTheSkyOfTheirDirection) {
    const Case& c = GetParam();
    const SkyImage image = Render(c.sun, c.moon);
    ASSERT_TRUE(image.Usable());
    size_t nonFinite = 0;
    for (float p : image.pixels) nonFinite += std::isfinite(p) ? 0 : 1;
    EXPECT_EQ(nonFinite, 0u);
    EXPECT_TRUE(image.pixels == Meant(c.straightUp).pixels);
}

INSTANTIATE_TEST_SUITE_P(
    RenderSkyImage, NonFiniteAndExtremeDirections,
    ::testing::Values(
        Case{"infinite_x_of_sun_and_moon", {kInf, 1, 0}, {-kInf, 0.5, 0}, true},
        Case{"infinite_components_only", {kInf, -kInf, kInf}, {0, kInf, 0}, true},
        Case{"NaN_and_infinity", {kNaN, kInf, 0}, {0, 0, kNaN}, true},
        Case{"sun_about_1e195_moon_about_1e_169", Times(kLow, 648), Times(kEast, -560), false},
        Case{"sun_about_1e_300_moon_about_1e300", Times(kLow, -1000), Times(kEast, 997), false}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace extreme_directions

}  // namespace
}  // namespace helio
