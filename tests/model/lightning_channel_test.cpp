// The lightning channel: jagged polylines, the branched channel of both kinds, the projection
// into the sky image, the drawing of one segment (fade, visibility, seam, box, core, halo,
// tint, max-blend) and of a whole channel, and the drawn channel in a render. Pinned points
// come from the independent transcription in tools/lightning_reference.py.
#include "model/lightning_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "model/lightning.h"
#include "model/render.h"
#include "tests/support/test_constants.h"
#include "tests/support/thread_pool.h"
#include "tests/support/vec3_checks.h"

namespace helio {
namespace {

using testing::ExpectNearVec;
using testing::kInf;
using testing::kNaN;

bool SamePoint(const Vec3& a, const Vec3& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

bool OnPolyline(const Vec3& p, const std::vector<Vec3>& points, double maxShare) {
    for (size_t i = 0; i < points.size(); ++i) {
        if (SamePoint(p, points[i]))
            return static_cast<double>(i) <= maxShare * (points.size() - 1);
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Geometry

TEST(JaggedPolyline, PointCountsAndExactEnds) {
    const Vec3 start{100.0, 2700.0, -50.0};
    const Vec3 end{-300.0, 0.0, 800.0};
    for (int32_t n : {1, 8, 14, 40, 70}) {
        const std::vector<Vec3> p = JaggedPolyline(start, end, n, 0.7, 99u, 1.0);
        ASSERT_EQ(p.size(), 2u * n + 1u) << n;
        EXPECT_TRUE(SamePoint(p.front(), start)) << n;
        EXPECT_TRUE(SamePoint(p.back(), end)) << n;
    }
    // Start and end together: the walk and the midpoints stay finite at the point.
    for (const Vec3& q : JaggedPolyline(start, start, 8, 0.8, 5u, 0.4)) {
        EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z));
    }
}

TEST(JaggedPolyline, NinePointsPinned) {
    const Vec3 expected[9] = {
        {0.0, 1200.0, 0.0},
        {53.600726355276606, 1141.0320680173165, -72.09699680947334},
        {67.6131215247373, 1097.9863984357985, -137.39412245672474},
        {103.61867971525332, 1005.8955111638292, -195.87323120951442},
        {199.42397049373778, 922.541116352091, -177.89796160414372},
        {222.19221736442148, 803.7897106706633, -182.88634094127192},
        {226.63125996459007, 615.275368410861, -226.62279215743928},
        {28.845340957569746, 303.79370026634706, -159.75993213494854},
        {0.0, 0.0, 0.0},
    };
    const std::vector<Vec3> p = JaggedPolyline({0, 1200, 0}, {0, 0, 0}, 4, 0.7, 1u, 1.0);
    ASSERT_EQ(p.size(), 9u);
    for (int i = 0; i < 9; ++i) ExpectNearVec(expected[i], p[i], "point");
    const std::vector<Vec3> again = JaggedPolyline({0, 1200, 0}, {0, 0, 0}, 4, 0.7, 1u, 1.0);
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(SamePoint(p[i], again[i])) << i;
}

TEST(BuildBoltGeometry, BothKindsOfChannel) {
    // The segments of the manual flash (seed 12345) at 8 km toward azimuth 0.7, base 1500 m.
    const struct {
        bool horizontal;
        Vec3 start, end;
        size_t polylines, mainPoints;
        double reach;
        Vec3 branchFirst, branchLast, subBranchFirst, lastPoint;
        double lastWeight;
    } cases[] = {
        {false,
         {5022.331590252545, 2700.0, 6229.422536566374},
         {5575.799861902869, 0.0, 5507.009604911753},
         22,
         81,
         0.75,
         {4982.879866624272, 2567.1555915996255, 6178.319579189557},
         {5109.4001631059955, 2282.6338113838033, 5733.619468326439},
         {4998.235154762486, 2409.31852559286, 5920.78913283046},
         {4850.506960024176, 2059.573709185456, 5667.128115959109},
         0.1768333911895752},
        {true,
         {4342.991361315763, 2134.6740543842316, 9566.527548784363},
         {5964.491634487294, 1914.9568557739258, 2670.947447767454},
         31,
         141,
         0.95,
         {4432.609230106301, 2098.270749950837, 9106.206816232256},
         {4866.486437328245, 1893.9178670463411, 7581.192668162741},
         {4481.505403915372, 1967.275473518631, 8161.556997570854},
         {4153.088525171115, 1754.7373813012136, 9591.001240462649},
         0.1533037233352661},
    };
    for (const auto& c : cases) {
        std::vector<BoltPolyline> channel;
        BuildBoltGeometry(channel, c.start, c.end, 12345u, c.horizontal);
        ASSERT_EQ(channel.size(), c.polylines);
        const BoltPolyline& main = channel[0];
        ASSERT_EQ(main.points.size(), c.mainPoints);
        EXPECT_EQ(main.weight, 1.0);
        EXPECT_TRUE(SamePoint(main.points.front(), c.start));
        EXPECT_TRUE(SamePoint(main.points.back(), c.end));

        for (size_t b = 1; b < channel.size(); b += 3) {
            const BoltPolyline& branch = channel[b];
            const BoltPolyline& first = channel[b + 1];
            const BoltPolyline& second = channel[b + 2];
            ASSERT_EQ(branch.points.size(), 29u);
            ASSERT_EQ(first.points.size(), 17u);
            ASSERT_EQ(second.points.size(), 17u);
            EXPECT_GE(branch.weight, 0.3);
            EXPECT_LT(branch.weight, 0.45);
            EXPECT_DOUBLE_EQ(first.weight, 0.4 * branch.weight);
            EXPECT_DOUBLE_EQ(second.weight, 0.4 * branch.weight);
            // A branch leaves from the first 75 % (95 %) of the main channel, the first
            // sub-branch from the first 70 % of its branch, the second from the first's.
            EXPECT_TRUE(OnPolyline(branch.points.front(), main.points, c.reach)) << b;
            EXPECT_TRUE(OnPolyline(first.points.front(), branch.points, 0.7)) << b;
            EXPECT_TRUE(OnPolyline(second.points.front(), first.points, 0.7)) << b;
        }
        ExpectNearVec(c.branchFirst, channel[1].points.front(), "branch 0 start");
        ExpectNearVec(c.branchLast, channel[1].points.back(), "branch 0 end");
        EXPECT_NEAR(channel[1].weight, 0.40705079734325406, 1e-15);
        ExpectNearVec(c.subBranchFirst, channel[3].points.front(), "second sub-branch start");
        ExpectNearVec(c.lastPoint, channel.back().points.back(), "last point");
        EXPECT_NEAR(channel.back().weight, c.lastWeight, 1e-15);
    }
}

// ---------------------------------------------------------------------------------------------
// Projection

TEST(ProjectToSkyPixel, DirectionsToPixels) {
    const SkyProjection plain{256, 128, 0.0, 1.0};
    const SkyProjection mirrored{256, 128, 0.0, -1.0};
    const SkyProjection turned{256, 128, kHalfPi, 1.0};
    const struct {
        SkyProjection projection;
        Vec3 point;
        double x, y;
        bool visible;
    } cases[] = {
        {plain, {0, 2, 1000}, 128, 64, true},  // north on the horizon: the centre column
        {plain, {1000, 2, 0}, 192, 64, true},  // east
        {plain, {-1000, 2, 0}, 64, 64, true},  // west
        {plain, {0, 2, -1000}, 0, 64, true},   // south: the seam
        {mirrored, {1000, 2, 0}, 64, 64, true},
        {turned, {1000, 2, 0}, 128, 64, true},
        {plain, {0, 1002, 0}, 128, 0, true},  // zenith
        {plain, {0, 2, 0}, 128, 0, true},     // at the eye: straight up
        {plain, {0, 1002, 1000}, 128, 32, true},
        // Below -0.01 rad is hidden; just above it is visible.
        {plain, {0, 2 - 1000 * std::tan(0.0101), 1000}, 128, 64 + 128 * 0.0101 / kPi, false},
        {plain, {0, 2 - 1000 * std::tan(0.0099), 1000}, 128, 64 + 128 * 0.0099 / kPi, true},
    };
    for (const auto& c : cases) {
        double x = -1, y = -1;
        EXPECT_EQ(ProjectToSkyPixel(c.projection, c.point, x, y), c.visible) << c.point.x;
        EXPECT_NEAR(x, c.x, 1e-9) << c.point.x << " " << c.point.z;
        EXPECT_NEAR(y, c.y, 1e-9) << c.point.y;
    }
    double x, y;
    EXPECT_FALSE(ProjectToSkyPixel(plain, {kNaN, 5, 5}, x, y));
    EXPECT_FALSE(ProjectToSkyPixel(plain, {kInf, 5, 5}, x, y));
}

// ---------------------------------------------------------------------------------------------
// Drawing one segment

constexpr int kW = 256;
constexpr int kH = 128;

// A black 256 x 128 image and points placed by their projected pixel position.
struct Canvas {
    SkyImage image;
    SkyProjection projection{kW, kH, 0.0, 1.0};

    Canvas() {
        image.width = kW;
        image.height = kH;
        image.pixels.assign(static_cast<size_t>(kW) * kH * 3, 0.0f);
    }

    // The point at distance r from the eye that projects to (x, y).
    static Vec3 At(double x, double y, double r = 1000.0) {
        const double az = (x / kW - 0.5) * kTwoPi;
        const double el = kHalfPi - y * kPi / kH;
        return {r * std::cos(el) * std::sin(az), 2.0 + r * std::sin(el),
                r * std::cos(el) * std::cos(az)};
    }
    // The point that projects to (x, y) at height h above the ground.
    static Vec3 AtHeight(double x, double y, double h) {
        const double el = kHalfPi - y * kPi / kH;
        return At(x, y, (h - 2.0) / std::sin(el));
    }

    const float* Pixel(int col, int row) const {
        return image.pixels.data() + (static_cast<size_t>(row) * kW + col) * 3;
    }
    float* Pixel(int col, int row) {
        return image.pixels.data() + (static_cast<size_t>(row) * kW + col) * 3;
    }
    size_t LitPixels() const {
        size_t n = 0;
        for (float v : image.pixels) n += v != 0.0f;
        return n;
    }
    void Draw(const Vec3& a, const Vec3& b, double I, double cb = 1e6) {
        DrawBoltSegment(image, projection, cb, a, b, I);
    }
};

// The bolt's colour for the value v: (0.85, 0.9, 1) v rounded to float.
void ExpectBolt(const float* p, double v, const char* what) {
    EXPECT_NEAR(p[0], 0.85 * v, 2e-7 * v + 1e-9) << what;
    EXPECT_NEAR(p[1], 0.9 * v, 2e-7 * v + 1e-9) << what;
    EXPECT_NEAR(p[2], v, 2e-7 * v + 1e-9) << what;
}

TEST(DrawBoltSegment, CoreHaloAndTint) {
    const struct {
        double I, halo;
    } cases[] = {{2.0, 0.25 * 2.0 / 3.0}, {3.0, 0.25}, {30.0, 0.25}, {0.3, 0.025}};
    for (const auto& c : cases) {
        Canvas k;
        k.Draw(Canvas::At(100.5, 40.5), Canvas::At(110.5, 40.5), c.I);
        ExpectBolt(k.Pixel(105, 40), c.halo + c.I, "on the line");
        ExpectBolt(k.Pixel(100, 40), c.halo + c.I, "at the start");
        ExpectBolt(k.Pixel(105, 39), c.halo * std::exp(-1.0 / 1.2), "one pixel away");
        ExpectBolt(k.Pixel(105, 43), c.halo * std::exp(-3.0 / 1.2), "three pixels away");
        ExpectBolt(k.Pixel(112, 40), c.halo * std::exp(-2.0 / 1.2), "beyond the end");
        // The box: columns floor(100.5 - 4.8) = 95 to ceil(110.5 + 4.8) = 116, rows 35 to 46.
        ExpectBolt(k.Pixel(116, 40), c.halo * std::exp(-6.0 / 1.2), "last column");
        ExpectBolt(k.Pixel(95, 40), c.halo * std::exp(-5.0 / 1.2), "first column");
        ExpectBolt(k.Pixel(105, 46), c.halo * std::exp(-6.0 / 1.2), "last row");
        EXPECT_EQ(k.Pixel(117, 40)[2], 0.0f);
        EXPECT_EQ(k.Pixel(94, 40)[2], 0.0f);
        EXPECT_EQ(k.Pixel(105, 47)[2], 0.0f);
        EXPECT_EQ(k.Pixel(105, 34)[2], 0.0f);

        // The core falls linearly: a line through y = 40.75.
        Canvas m;
        m.Draw(Canvas::At(100.5, 40.75), Canvas::At(110.5, 40.75), c.I);
        ExpectBolt(m.Pixel(105, 40), c.halo * std::exp(-0.25 / 1.2) + 0.75 * c.I, "0.25 away");
        ExpectBolt(m.Pixel(105, 41), c.halo * std::exp(-0.75 / 1.2) + 0.25 * c.I, "0.75 away");
    }
}

TEST(DrawBoltSegment, FadesAboveTheCloudBase) {
    constexpr double cb = 1000.0;
    // Both ends more than 150 ln 100 = 690.8 m above the base: nothing.
    {
        Canvas k;
        k.Draw(Canvas::AtHeight(100.5, 40.5, cb + 691), Canvas::AtHeight(110.5, 40.5, cb + 2000),
               5.0, cb);
        EXPECT_EQ(k.LitPixels(), 0u);
    }
    {
        Canvas k;
        k.Draw(Canvas::AtHeight(100.5, 40.5, cb + 690), Canvas::AtHeight(110.5, 40.5, cb + 2000),
               5.0, cb);
        ExpectBolt(k.Pixel(100, 40), (0.25 + 5.0) * std::exp(-690.0 / 150.0), "faint end");
    }
    // One end in the cloud, one below: the brightness falls along the segment.
    Canvas k;
    const double fa = std::exp(-300.0 / 150.0);
    k.Draw(Canvas::AtHeight(100.5, 40.5, cb + 300), Canvas::AtHeight(120.5, 40.5, 500), 2.0, cb);
    const double v = 0.25 * 2.0 / 3.0 + 2.0;
    ExpectBolt(k.Pixel(100, 40), v * fa, "in the cloud");
    ExpectBolt(k.Pixel(110, 40), v * (fa + 1.0) / 2.0, "half way");
    ExpectBolt(k.Pixel(120, 40), v, "below the base");
}

TEST(DrawBoltSegment, VisibilitySeamAndTheUpperHemisphere) {
    // An end at or below -0.01 rad hides the whole segment, however high the other end.
    const Vec3 high = Canvas::At(128.5, 10.5);
    {
        Canvas k;
        k.Draw({0, 2 - 1000 * std::tan(0.0101), 1000}, high, 5.0);
        k.Draw(high, {0, 2 - 1000 * std::tan(0.0101), 1000}, 5.0);
        EXPECT_EQ(k.LitPixels(), 0u);
        k.Draw({0, 2 - 1000 * std::tan(0.0099), 1000}, high, 5.0);
        EXPECT_GT(k.LitPixels(), 0u);
    }
    // Ends more than W/2 columns apart (across the seam) are skipped, even one pixel apart
    // on the sphere.
    {
        Canvas k;
        k.Draw(Canvas::At(255.5, 40.5), Canvas::At(0.5, 40.5), 5.0);
        k.Draw(Canvas::At(2.0, 40.5), Canvas::At(254.0, 40.5), 5.0);
        EXPECT_EQ(k.LitPixels(), 0u);
    }
    // Near the seam but not across: the box wraps to the last columns.
    {
        Canvas k;
        k.Draw(Canvas::At(1.5, 40.5), Canvas::At(3.5, 40.5), 2.0);
        const double halo = 0.25 * 2.0 / 3.0;
        ExpectBolt(k.Pixel(254, 40), halo * std::exp(-3.0 / 1.2), "wrapped column -2");
        ExpectBolt(k.Pixel(255, 40), halo * std::exp(-2.0 / 1.2), "wrapped column -1");
        ExpectBolt(k.Pixel(2, 40), halo + 2.0, "on the line");
    }
    // Along the horizon the box would reach into the ground rows: they stay 0.
    {
        Canvas k;
        k.Draw(Canvas::At(50.5, 63.9), Canvas::At(70.5, 63.95), 50.0);
        k.Draw(Canvas::At(80.5, 64.2), Canvas::At(90.5, 64.3), 50.0);  // ends just below
        EXPECT_GT(k.Pixel(60, 63)[2], 0.0f);
        EXPECT_GT(k.Pixel(85, 63)[2], 0.0f);
        for (int row = kH / 2; row < kH; ++row) {
            for (int col = 0; col < kW; ++col) {
                ASSERT_EQ(k.Pixel(col, row)[0], 0.0f);
                ASSERT_EQ(k.Pixel(col, row)[1], 0.0f);
                ASSERT_EQ(k.Pixel(col, row)[2], 0.0f);
            }
        }
    }
}

TEST(DrawBoltSegment, MaxBlendIsIdempotentAndKeepsBrighterPixels) {
    Canvas k;
    const Vec3 a = Canvas::At(30.2, 20.7, 3000);
    const Vec3 b = Canvas::At(47.9, 31.1, 2500);
    k.Pixel(38, 25)[0] = 100.0f;  // already brighter than the bolt in red
    k.Draw(a, b, 4.0);
    const PixelBuffer once = k.image.pixels;
    k.Draw(a, b, 4.0);
    EXPECT_EQ(k.image.pixels, once);
    EXPECT_EQ(k.Pixel(38, 25)[0], 100.0f);
    EXPECT_GT(k.Pixel(38, 25)[2], 0.0f);
    // A weaker segment over it changes nothing either.
    k.Draw(a, b, 1.0);
    EXPECT_EQ(k.image.pixels, once);
}

TEST(DrawBoltSegment, BadPointsDrawNothingOrStayInside) {
    Canvas k;
    const Vec3 good = Canvas::At(100.5, 40.5);
    for (const Vec3& bad :
         {Vec3{kNaN, 100, 100}, Vec3{100, kNaN, 100}, Vec3{kInf, 100, 0}, Vec3{0, -kInf, 0}}) {
        k.Draw(good, bad, 5.0);
        k.Draw(bad, good, 5.0);
    }
    k.Draw(good, Canvas::At(101.5, 40.5), kNaN);
    EXPECT_EQ(k.LitPixels(), 0u);
    // Points far beyond any scene still project; only the upper rows are touched.
    k.Draw(Vec3{1e300, 1e300, 0}, Vec3{1e300, 1e300, 1e299}, 5.0, kInf);
    k.Draw(Vec3{-1e300, 1e200, 0}, Vec3{0, 1e300, -1e300}, 5.0, kInf);
    for (size_t i = static_cast<size_t>(kH / 2) * kW * 3; i < k.image.pixels.size(); ++i) {
        ASSERT_EQ(k.image.pixels[i], 0.0f);
    }
    // An unusable image is left alone.
    SkyImage empty;
    DrawBoltSegment(empty, k.projection, 0, good, Canvas::At(110.5, 40.5), 5.0);
    EXPECT_TRUE(empty.pixels.empty());
}

// ---------------------------------------------------------------------------------------------
// Drawing a channel

TEST(DrawLightningChannel, EverySegmentAtItsWeight) {
    Canvas k;
    LightningChannel channel;
    channel.brightness = 2.0;
    channel.cloudBase = 1e6;
    channel.polylines.push_back(
        {{Canvas::At(100.5, 40.5), Canvas::At(110.5, 40.5), Canvas::At(120.5, 40.5)}, 1.0});
    channel.polylines.push_back({{Canvas::At(30.5, 20.5), Canvas::At(40.5, 20.5)}, 0.5});
    channel.polylines.push_back({{Canvas::At(200.5, 20.5)}, 1.0});  // a single point: nothing
    DrawLightningChannel(channel, k.projection, k.image);
    ExpectBolt(k.Pixel(115, 40), 0.25 * 2.0 / 3.0 + 2.0, "main");
    ExpectBolt(k.Pixel(35, 20), 0.25 * 1.0 / 3.0 + 1.0, "branch");
    EXPECT_EQ(k.Pixel(200, 20)[2], 0.0f);

    Canvas none;
    DrawLightningChannel(LightningChannel{}, none.projection, none.image);
    EXPECT_EQ(none.LitPixels(), 0u);
}

// A night storm with a type-1 flash: the channel is drawn over the composited clouds, at full
// brightness where it passes below the cloud base and dimmed by exp(-(y - base) / 150 m) above
// it, and nowhere without bolts.
TEST(DrawLightningChannel, InTheRenderOverTheClouds) {
    SkySettings s;
    s.resolution = 256;
    s.sunDir = {0.0, -0.5, 0.866};
    s.moonEnabled = false;
    s.cloudCover = 0.7;
    s.storm = 0.8;
    s.rain = 0.5;
    s.flashIntensity = 1.0;
    s.flashAzimuth = 0.7;
    s.flashDistance = 8000;
    s.lightningType = 1;
    const ParallelForFn pf = testing::ThreadPool::Shared().AsParallelFor();
    SkyImage on;
    ASSERT_TRUE(RenderSkyImage(s, on, pf));
    SkySettings noBolts = s;
    noBolts.boltsEnabled = false;
    SkyImage off;
    ASSERT_TRUE(RenderSkyImage(noBolts, off, pf));

    const size_t sky = static_cast<size_t>(on.height / 2) * on.width * 3;
    size_t brighter = 0;
    for (size_t i = 0; i < sky; ++i) {
        ASSERT_GE(on.pixels[i], off.pixels[i]) << i;
        brighter += on.pixels[i] > off.pixels[i];
    }
    EXPECT_GT(brighter, 20u);  // a nearly vertical channel a column or two wide

    // Storm 0.8: base 1500 + (700 - 1500) 0.8 = 860 m; the main channel runs from 1200 m above
    // it to the ground.
    constexpr double kBase = 860.0;
    const FrameLightning L = ChooseFrameLightning(s, kBase, 0.8, 1.0);
    const double I0 = L.channelBrightness;
    std::vector<BoltPolyline> channel;
    BuildBoltGeometry(channel, L.boltStart, L.boltEnd, 12345u, false);
    const SkyProjection projection{on.width, on.height, 0.0, 1.0};
    const auto fade = [](const Vec3& p) {
        return p.y <= kBase ? 1.0 : std::exp(-(p.y - kBase) / 150.0);
    };
    // The most the channel can give a pixel centre: a halo (at most 0.25), or the core and halo
    // of a segment passing within one pixel at the fade of its brighter end.
    const auto brightest = [&](double cx, double cy) {
        double most = 0.25;
        for (const BoltPolyline& line : channel) {
            for (size_t j = 1; j < line.points.size(); ++j) {
                double xa, ya, xb, yb;
                if (!ProjectToSkyPixel(projection, line.points[j - 1], xa, ya) ||
                    !ProjectToSkyPixel(projection, line.points[j], xb, yb)) {
                    continue;
                }
                const double dx = xb - xa, dy = yb - ya;
                const double t = std::clamp(
                    ((cx - xa) * dx + (cy - ya) * dy) / std::max(dx * dx + dy * dy, 1e-9), 0.0,
                    1.0);
                if (std::hypot(cx - (xa + t * dx), cy - (ya + t * dy)) >= 1.0) continue;
                const double f = std::max(fade(line.points[j - 1]), fade(line.points[j]));
                most = std::max(most, (0.25 + I0 * line.weight) * f);
            }
        }
        return most;
    };
    // The vertices of the main channel up to 690 m above the base, where the fade falls to 0.01.
    int below = 0, above = 0;
    for (size_t k = 1; k + 1 < channel[0].points.size(); ++k) {
        const Vec3& p = channel[0].points[k];
        double x, y;
        ASSERT_TRUE(ProjectToSkyPixel(projection, p, x, y));
        if (p.y > kBase + 690.0 || y > on.height / 2 - 2) continue;
        const size_t i = (static_cast<size_t>(y) * on.width + static_cast<size_t>(x)) * 3;
        const double bare = off.pixels[i + 2];
        const double blue = on.pixels[i + 2];
        // The pixel's centre lies within sqrt(2)/2 of the vertex: the core of the segment that
        // ends there gives at least 0.29 I0 at the fade of its dimmer end.
        const double least = 0.29 * I0 * std::min(fade(p), fade(channel[0].points[k - 1]));
        EXPECT_GE(blue, std::max(bare, least) * (1 - 1e-6)) << k;
        const double most = brightest(std::floor(x) + 0.5, std::floor(y) + 0.5);
        EXPECT_LE(blue, std::max(bare, most) * (1 + 1e-6)) << k << " at " << p.y << " m";
        if (p.y <= kBase) {
            EXPECT_NEAR(on.pixels[i] / blue, 0.85, 0.02) << k;
            ++below;
        } else {
            ++above;
        }
    }
    EXPECT_GT(below, 5);
    EXPECT_GT(above, 5);
}

}  // namespace
}  // namespace helio
