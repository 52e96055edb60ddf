#include "plugin/helioscape_shader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "model/sky_image_io.h"
#include "tests/plugin/started_plugin.h"
#include "tests/support/alloc_failure.h"

namespace helio::testing {
namespace {

constexpr size_t kSmallestImageBytes = 1024 * 512 * 3 * sizeof(float);

class SkyShader : public StartedPlugin {
  protected:
    const ImageTable& Table() {
        const ImageTable* t = Shader().PublishedTable();
        EXPECT_NE(t, nullptr);
        return *t;
    }
    std::vector<double> Times() {
        std::vector<double> times;
        const ImageTable& t = Table();
        for (int32_t i = 0; i < t.entryCount; ++i) times.push_back(t.entryTime[i]);
        return times;
    }
    HostVector Sample(double u, double v, double time) {
        return Shader().SampleColor(node, ColorSample{u, v, time});
    }
};

TEST_F(SkyShader, BlackBeforeAnyRender) {
    const HostVector c = Sample(0.5, 0.25, 0.0);
    EXPECT_EQ(c.x, 0.0);
    EXPECT_EQ(c.y, 0.0);
    EXPECT_EQ(c.z, 0.0);
    EXPECT_EQ(Shader().PublishedTable(), nullptr);
}

TEST_F(SkyShader, IdenticalPassesRenderOnce) {
    ASSERT_EQ(Prepare(1.0), INITRENDERRESULT_OK);
    const ImageTable* first = Shader().PublishedTable();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->entryCount, 1);
    EXPECT_EQ(first->entryImage[0]->width, 1024);
    EXPECT_EQ(first->entryImage[0]->height, 512);
    ASSERT_EQ(Prepare(2.0, 2.0), INITRENDERRESULT_OK);  // the same second as a fraction
    EXPECT_EQ(Shader().PublishedTable(), first);
    Shader().ReleaseRender(node);
    EXPECT_EQ(Shader().PublishedTable(), first);
}

TEST_F(SkyShader, FourTimesKeepTheNewestThree) {
    ASSERT_EQ(Prepare(1.0), INITRENDERRESULT_OK);
    std::weak_ptr<const SkyImage> t1 = Table().entryImage[0];
    for (double t : {2.0, 3.0, 4.0}) ASSERT_EQ(Prepare(t), INITRENDERRESULT_OK);
    EXPECT_EQ(Times(), (std::vector<double>{4.0, 3.0, 2.0}));
    // t1 is still held by the previous table (t3, t2, t1) until the next publication.
    const std::shared_ptr<const SkyImage> t3 = Table().entryImage[1];
    ASSERT_EQ(Prepare(5.0), INITRENDERRESULT_OK);
    EXPECT_TRUE(t1.expired());
    EXPECT_EQ(Times(), (std::vector<double>{5.0, 4.0, 3.0}));
    EXPECT_EQ(Table().entryImage[2], t3);  // shared, not copied
    // A cache hit on an older entry does not reorder.
    const ImageTable* before = Shader().PublishedTable();
    ASSERT_EQ(Prepare(3.0), INITRENDERRESULT_OK);
    EXPECT_EQ(Shader().PublishedTable(), before);
}

TEST_F(SkyShader, ChangedPassAtACachedTimeReplacesThatEntry) {
    for (double t : {1.0, 2.0, 3.0}) ASSERT_EQ(Prepare(t), INITRENDERRESULT_OK);
    const std::shared_ptr<const SkyImage> old2 = Table().entryImage[1];
    WriteFloatParam(Params(), HELIOSCAPE_BRIGHTNESS, 2.0);
    ASSERT_EQ(Prepare(2.0), INITRENDERRESULT_OK);
    EXPECT_EQ(Times(), (std::vector<double>{2.0, 3.0, 1.0}));
    EXPECT_NE(Table().entryImage[0], old2);
    EXPECT_EQ(Table().entrySettings[0].brightness, 2.0);
    EXPECT_EQ(Table().entrySettings[1].brightness, 1.0);
}

TEST_F(SkyShader, FailedRenderAfterASuccessKeepsAnswering) {
    {
        ScopedAllocationFailure fail(kSmallestImageBytes);
        EXPECT_EQ(Prepare(1.0), INITRENDERRESULT_OUTOFMEMORY);
        EXPECT_EQ(fail.Failed(), 1);
    }
    EXPECT_EQ(Shader().PublishedTable(), nullptr);
    ASSERT_EQ(Prepare(1.0), INITRENDERRESULT_OK);
    const ImageTable* table = Shader().PublishedTable();
    const HostVector before = Sample(0.3, 0.2, 7.0);
    {
        ScopedAllocationFailure fail(kSmallestImageBytes);
        EXPECT_EQ(Prepare(7.0), INITRENDERRESULT_OK);
        EXPECT_EQ(fail.Failed(), 1);
    }
    EXPECT_EQ(Shader().PublishedTable(), table);
    const HostVector after = Sample(0.3, 0.2, 7.0);
    EXPECT_EQ(after.x, before.x);
    EXPECT_GT(after.z, 0.0);
}

TEST_F(SkyShader, DenominatorZeroRendersForTimeZero) {
    ASSERT_EQ(Prepare(5.0, 0.0), INITRENDERRESULT_OK);
    EXPECT_EQ(Times(), std::vector<double>{0.0});
}

TEST_F(SkyShader, NoContainerIsAnUnknownError) {
    node->container.reset();
    EXPECT_EQ(Prepare(1.0), INITRENDERRESULT_UNKNOWNERROR);
    EXPECT_FALSE(Shader().InitShaderDefaults(node));
}

TEST_F(SkyShader, SampleTimeMatchesWithinOneMicrosecond) {
    WriteFloatParam(Params(), HELIOSCAPE_BRIGHTNESS, 1.0);
    ASSERT_EQ(Prepare(0.0), INITRENDERRESULT_OK);
    WriteFloatParam(Params(), HELIOSCAPE_BRIGHTNESS, 3.0);
    ASSERT_EQ(Prepare(2.0), INITRENDERRESULT_OK);  // entry 0: t = 2, three times as bright
    const double u = 0.4, v = 0.3;
    const Vec3 bright = SampleSkyImage(*Table().entryImage[0], u, v);
    const Vec3 dim = SampleSkyImage(*Table().entryImage[1], u, v);
    ASSERT_NE(bright.y, dim.y);
    struct TimeCase {
        double time;
        const Vec3* expected;
    };
    for (const TimeCase& c : {TimeCase{0.0, &dim}, TimeCase{0.9e-6, &dim}, TimeCase{-0.9e-6, &dim},
                              TimeCase{1e-6, &bright}, TimeCase{-1e-6, &bright},
                              TimeCase{2.0, &bright}, TimeCase{9.0, &bright}}) {
        EXPECT_EQ(Sample(u, v, c.time).y, c.expected->y) << c.time;
    }
}

TEST(RunParallel, EveryIndexOnceAndNothingForEmptyCounts) {
    for (int count : {-3, 0, 1, 17, 1000}) {
        std::vector<std::atomic<int>> hits(count > 0 ? count : 1);
        std::atomic<int> calls{0};
        RunParallel(count, [&](int i) {
            hits[i].fetch_add(1);
            calls.fetch_add(1);
        });
        EXPECT_EQ(calls.load(), count > 0 ? count : 0);
        for (int i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1);
    }
}

// Render threads sample without pause while another thread prepares renders at changing
// times; every sample must come from a complete image of one of the rendered times. The
// brightness parameter tags each time: an image rendered for time k is k times as bright as
// the image of time 1 at the same texel, so a torn or freed image shows up as a wrong ratio.
TEST_F(SkyShader, SamplesStayValidWhileTablesAreReplaced) {
    WriteFloatParam(Params(), HELIOSCAPE_CLOUD_COVER, 0.0);
    ASSERT_EQ(Prepare(1.0), INITRENDERRESULT_OK);
    const double u = 0.37, v = 0.21;  // a sky texel
    const double unit = Sample(u, v, 1.0).y;
    ASSERT_GT(unit, 0.0);

    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::atomic<long> samples{0};
    constexpr int kTimes = 6;
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const double time = 1.0 + (n + r) % kTimes;
                const double y = Sample(u, v, time).y;
                const double ratio = y / unit;
                const double nearest = std::round(ratio);
                if (!(nearest >= 1.0 && nearest <= kTimes && std::fabs(ratio - nearest) < 1e-3)) {
                    bad.fetch_add(1);
                }
                ++n;
            }
            samples.fetch_add(n);
        });
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int renders = 0;
    // At least six publications, so that retired tables are freed under the readers.
    for (int k = 0; std::chrono::steady_clock::now() < end || k < 6; ++k) {
        const int tag = 1 + (k * 5 + 2) % kTimes;
        WriteFloatParam(Params(), HELIOSCAPE_BRIGHTNESS, static_cast<double>(tag));
        ASSERT_EQ(Prepare(static_cast<double>(tag)), INITRENDERRESULT_OK);
        std::this_thread::sleep_for(std::chrono::milliseconds(k % 4));
        ++renders;
    }
    stop.store(true);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(renders, 6);
    EXPECT_GT(samples.load(), 1000);
}

}  // namespace
}  // namespace helio::testing
