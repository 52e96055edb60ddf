#include "plugin/helioscape_shader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "model/sky_image_io.h"
#include "tests/plugin/started_plugin.h"
#include "tests/support/alloc_failure.h"
#include "tests/support/sampler_cpus.h"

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

// Threads that sample one node without pause, each checking that every sample comes from a
// complete image of one of the rendered times. The brightness parameter tags each time: an
// image rendered for time k (1 to kTaggedTimes) is k times as bright as the image of time 1 at
// the same texel, so a torn or freed image shows up as a wrong ratio.
constexpr int kTaggedTimes = 6;
constexpr double kTexelU = 0.37, kTexelV = 0.21;  // a sky texel

class SamplerCrowd {
  public:
    enum class Readers { kWithSlots, kWithoutSlots };
    enum class Pace { kBusy, kPaused };

    // unit: the texel's brightness at time 1. kWithoutSlots: every thread reads as a thread
    // whose slot block could not be allocated. The threads share a quarter of the CPUs
    // (SamplerCpus); kPaused: each pauses for a millisecond after every sample, for the
    // runtime of ThreadSanitizer, which serialises much of what a thousand busy threads do.
    SamplerCrowd(HelioscapeShader& shader, HostNode* node, int threads, double unit,
                 Readers readers = Readers::kWithSlots, Pace pace = Pace::kBusy) {
        threads_.reserve(static_cast<size_t>(threads));
        for (int r = 0; r < threads; ++r) {
            threads_.emplace_back([this, &shader, node, unit, readers, pace, r] {
                go_.wait(false);  // every thread is made before any of them crowds its CPUs
                if (readers == Readers::kWithoutSlots) TableReaders::ReadWithoutSlotForTest();
                long n = 0;
                while (!stop_.load(std::memory_order_relaxed)) {
                    const double time = 1.0 + (n + r) % kTaggedTimes;
                    const double ratio =
                        shader.SampleColor(node, ColorSample{kTexelU, kTexelV, time}).y / unit;
                    const double nearest = std::round(ratio);
                    if (!(nearest >= 1.0 && nearest <= kTaggedTimes &&
                          std::fabs(ratio - nearest) < 1e-3)) {
                        bad_.fetch_add(1);
                    }
                    if (n++ == 0) {
                        started_.fetch_add(1);
                        cpus_.Enter();
                    }
                    if (pace == Pace::kPaused) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                }
                samples_.fetch_add(n);
            });
        }
        go_.store(true);
        go_.notify_all();
        while (started_.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~SamplerCrowd() { Stop(); }

    // Lets every thread finish its sample; may be called from any thread, also while another
    // thread waits in PrepareRender.
    void Release() { stop_.store(true); }
    void Stop() {
        Release();
        for (std::thread& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    int Bad() const { return bad_.load(); }
    long Samples() const { return samples_.load(); }

  private:
    const SamplerCpus cpus_;
    std::vector<std::thread> threads_;
    std::atomic<bool> go_{false};
    std::atomic<bool> stop_{false};
    std::atomic<int> started_{0};
    std::atomic<int> bad_{0};
    std::atomic<long> samples_{0};
};

// Releases the crowd when the guarded work has not ended by the deadline, so that a
// preparation that waits for the samplers ends (and the test fails) instead of hanging. The
// deadline only stops a deadlock: it is no bound on how long the work may take.
class Watchdog {
  public:
    Watchdog(SamplerCrowd& crowd, std::chrono::steady_clock::duration limit)
        : thread_([this, &crowd, limit] {
              std::unique_lock lock(mutex_);
              if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
                  fired_.store(true);
                  crowd.Release();
              }
          }) {}
    ~Watchdog() { End(); }

    // Ends the guard: true when the work was done before the watchdog had to release the
    // crowd, that is, while every sampler was still sampling.
    bool End() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        return !fired_.load();
    }

  private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

class CrowdedSkyShader : public SkyShader {
  protected:
    // Renders time 1 at brightness 1 and returns the texel's brightness.
    double PrepareUnit() {
        WriteFloatParam(Params(), HELIOSCAPE_BRIGHTNESS, 1.0);
        EXPECT_EQ(Prepare(1.0), INITRENDERRESULT_OK);
        const double unit = Sample(kTexelU, kTexelV, 1.0).y;
        EXPECT_GT(unit, 0.0);
        return unit;
    }
    // Prepares `count` renders of tagged times while the crowd samples.
    void PrepareTaggedRenders(int count) {
        for (int k = 0; k < count; ++k) {
            const int tag = 1 + (k * 5 + 2) % kTaggedTimes;
            WriteFloatParam(Params(), HELIOSCAPE_BRIGHTNESS, static_cast<double>(tag));
            EXPECT_EQ(Prepare(static_cast<double>(tag)), INITRENDERRESULT_OK);
        }
    }
};

// At least six publications, so that retired tables are freed under the readers.
constexpr int kPublications = 6;

TEST_F(CrowdedSkyShader, SamplesStayValidWhileTablesAreReplaced) {
    const double unit = PrepareUnit();
    SamplerCrowd crowd(Shader(), node, 4, unit);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int renders = 0;
    while (std::chrono::steady_clock::now() < end || renders < kPublications) {
        PrepareTaggedRenders(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(renders % 4));
        ++renders;
    }
    crowd.Stop();
    EXPECT_EQ(crowd.Bad(), 0);
    EXPECT_GT(crowd.Samples(), 1000);
}

// More sampling threads than one block of reader slots (a two-socket machine with SMT runs
// hundreds of render threads), all sampling without pause: render preparation publishes and
// retires tables without waiting for them, and so does the destructor of another node.
#if defined(__SANITIZE_THREAD__)
constexpr int kManySamplers = 300;  // still more than one block of slots
constexpr auto kManySamplersPace = SamplerCrowd::Pace::kPaused;
#else
constexpr int kManySamplers = 1024;
constexpr auto kManySamplersPace = SamplerCrowd::Pace::kBusy;
#endif
// Busy samplers never pause all at once: a preparation that waits for that never ends until
// the watchdog stops them. Its deadline is far above what the preparations take on a slow,
// loaded machine, and below the test's time limit.
constexpr auto kDeadlockWatchdog = std::chrono::minutes(5);
constexpr const char* kWaitedForTheSamplers =
    "the preparations ended only after the samplers were stopped: they waited for them";

TEST_F(CrowdedSkyShader, HundredsOfSamplingThreadsNeverHoldUpPreparation) {
    const double unit = PrepareUnit();
    SamplerCrowd crowd(Shader(), node, kManySamplers, unit, SamplerCrowd::Readers::kWithSlots,
                       kManySamplersPace);
    EXPECT_GE(TableReaders::SlotCount(), kManySamplers);
    Watchdog watchdog(crowd, kDeadlockWatchdog);
    PrepareTaggedRenders(kPublications);
    // Another node is rendered and destroyed while the crowd samples the first one.
    auto other = standin::NewDocument(host);
    HostNode* otherNode =
        standin::AddShader(*standin::AddMaterial(*other, "Other"), HELIOSCAPE_SHADER_ID);
    MakeCheap(otherNode);
    RenderPassInfo pass;
    pass.renderTime = HostTime{1.0, 1.0};
    EXPECT_EQ(static_cast<HelioscapeShader*>(otherNode->data)->PrepareRender(otherNode, pass),
              INITRENDERRESULT_OK);
    other.reset();
    EXPECT_TRUE(watchdog.End()) << kWaitedForTheSamplers;
    crowd.Stop();
    EXPECT_EQ(crowd.Bad(), 0);
}

// The same with readers that have no slot (their slot block could not be allocated): each
// publication waits only for the samples that were running when it switched the phase.
TEST_F(CrowdedSkyShader, ReadersWithoutASlotHoldUpPreparationForOneSampleAtMost) {
    const double unit = PrepareUnit();
    SamplerCrowd crowd(Shader(), node, 32, unit, SamplerCrowd::Readers::kWithoutSlots);
    Watchdog watchdog(crowd, kDeadlockWatchdog);
    PrepareTaggedRenders(kPublications);
    EXPECT_TRUE(watchdog.End()) << kWaitedForTheSamplers;
    crowd.Stop();
    EXPECT_EQ(crowd.Bad(), 0);
    EXPECT_GT(crowd.Samples(), 32);
}

// A reader that holds a table across publications (a render thread descheduled in the middle
// of a sample) delays nothing: the table outlives its retirement, intact, and goes with the
// first publication after the read ends.
TEST_F(CrowdedSkyShader, ATableHeldByAReaderOutlivesItsRetirementIntact) {
    const double unit = PrepareUnit();
    const ImageTable* first = Shader().PublishedTable();
    std::weak_ptr<const SkyImage> firstImage = first->entryImage[0];
    std::optional<HelioscapeShader::TableRead> read(Shader());
    ASSERT_EQ(read->Table(), first);
    // Times 2 to 5: the first table is retired by the third publication, and its image (time 1)
    // leaves the cache with the fourth.
    for (double t : {2.0, 3.0, 4.0, 5.0}) ASSERT_EQ(Prepare(t), INITRENDERRESULT_OK);
    EXPECT_EQ(Shader().HeldRetiredTables(), 1u);
    ASSERT_FALSE(firstImage.expired());
    EXPECT_EQ(read->Table()->entryCount, 1);
    EXPECT_EQ(read->Table()->entryTime[0], 1.0);
    EXPECT_EQ(SampleSkyImage(*read->Table()->entryImage[0], kTexelU, kTexelV).y, unit);
    read.reset();
    ASSERT_EQ(Prepare(6.0), INITRENDERRESULT_OK);
    EXPECT_EQ(Shader().HeldRetiredTables(), 0u);
    EXPECT_TRUE(firstImage.expired());
}

}  // namespace
}  // namespace helio::testing
