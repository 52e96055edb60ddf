// The run's memo: a result is computed once and then read back bit for bit; a file that is not
// whole, or holds another key's result, is computed again; threads that ask for one new result
// together compute it once; and stage 2 of a render takes its table from the memo exactly as
// it would have computed it, for the multiple-scattering table it was given.
#include "tests/support/run_memo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "model/render.h"
#include "model/render_quantities.h"
#include "model/sky_tables.h"
#include "tests/support/sky_view_memo.h"
#include "tests/support/thread_pool.h"

namespace helio::testing {
namespace {

class RunMemoTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (MemoDirectory().empty()) GTEST_SKIP() << "no memo folder: HELIO_TEST_OUTPUT_DIR is unset";
    }

    // A key that no other process of the run asks for.
    static MemoKey Key(const std::string& name) {
        MemoKey key("memo-test");
        key.Add(::getpid());
        key.AddBytes(name.data(), name.size());
        return key;
    }

    // 4 KB and a few bytes that are not whole words, as a function of the key's name.
    static std::vector<unsigned char> Result(const std::string& name) {
        std::vector<unsigned char> bytes(4099);
        for (size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<unsigned char>(i * 131 + name.size() * 7 + name[0]);
        }
        return bytes;
    }

    // Memoized for the key named, counting the computations.
    std::vector<unsigned char> Ask(const std::string& name) {
        std::vector<unsigned char> out(Result(name).size());
        Memoized(Key(name), out.data(), out.size(), [&](void* p) {
            ++computed_;
            const std::vector<unsigned char> r = Result(name);
            std::memcpy(p, r.data(), r.size());
        });
        return out;
    }

    std::atomic<int> computed_{0};
};

TEST_F(RunMemoTest, AResultIsComputedOnceAndThenReadBackBitForBit) {
    EXPECT_EQ(Ask("once"), Result("once"));
    EXPECT_EQ(computed_, 1);
    EXPECT_EQ(Ask("once"), Result("once"));
    EXPECT_EQ(Ask("once"), Result("once"));
    EXPECT_EQ(computed_, 1);
    EXPECT_EQ(Ask("another"), Result("another"));  // another key, another result
    EXPECT_EQ(computed_, 2);
}

TEST_F(RunMemoTest, AFileThatIsNotWholeOrHoldsAnotherKeyIsComputedAgain) {
    const struct {
        const char* name;
        void (*damage)(std::vector<char>&);
    } cases[] = {
        {"empty", [](std::vector<char>& f) { f.clear(); }},
        {"cut by a byte", [](std::vector<char>& f) { f.pop_back(); }},
        {"a byte too long", [](std::vector<char>& f) { f.push_back(0); }},
        {"a result byte changed", [](std::vector<char>& f) { f[f.size() - 5] ^= 1; }},
        {"a key byte changed", [](std::vector<char>& f) { f[20] ^= 1; }},
        {"another magic", [](std::vector<char>& f) { f[0] = 'X'; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("damaged ") + c.name;
        ASSERT_EQ(Ask(name), Result(name));
        const std::string path = MemoPath(Key(name), Result(name).size());
        std::vector<char> file(std::filesystem::file_size(path));
        {
            std::ifstream in(path, std::ios::binary);
            in.read(file.data(), static_cast<std::streamsize>(file.size()));
            ASSERT_TRUE(in) << path;
        }
        ASSERT_GT(file.size(), Result(name).size());
        c.damage(file);
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(file.data(), static_cast<std::streamsize>(file.size()));
        }
        computed_ = 0;
        EXPECT_EQ(Ask(name), Result(name));
        EXPECT_EQ(computed_, 1) << "a damaged file was taken";
        EXPECT_EQ(Ask(name), Result(name));
        EXPECT_EQ(computed_, 1) << "the result computed again was not stored";
    }
}

TEST_F(RunMemoTest, ThreadsAskingForOneNewResultTogetherComputeItOnce) {
    std::vector<unsigned char> results[4];
    std::thread threads[4];
    for (int t = 0; t < 4; ++t) {
        threads[t] = std::thread([&, t] {
            results[t].resize(Result("together").size());
            Memoized(Key("together"), results[t].data(), results[t].size(), [&](void* p) {
                ++computed_;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                const std::vector<unsigned char> r = Result("together");
                std::memcpy(p, r.data(), r.size());
            });
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(computed_, 1);
    for (const auto& r : results) EXPECT_EQ(r, Result("together"));
}

TEST_F(RunMemoTest, WhileSwitchedOffEveryResultIsComputedAndNoneStored) {
    {
        const ScopedMemoOff off;
        EXPECT_TRUE(MemoDirectory().empty());
        EXPECT_EQ(Ask("off"), Result("off"));
        EXPECT_EQ(Ask("off"), Result("off"));
        EXPECT_EQ(computed_, 2);
    }
    EXPECT_EQ(Ask("off"), Result("off"));
    EXPECT_EQ(computed_, 3);
}

TEST_F(RunMemoTest, AComputationThatThrowsStoresNothing) {
    std::vector<unsigned char> out(16);
    EXPECT_THROW(Memoized(Key("throws"), out.data(), out.size(),
                          [](void*) { throw std::runtime_error("no result"); }),
                 std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(MemoPath(Key("throws"), out.size())));
}

// A table from the memo is another render's only when every input of the rows is the same:
// each one changed alone changes the key.
TEST(SkyViewMemoKey, EachInputOfTheRowsChangesTheKey) {
    bool sunUp = true, moonUp = true;
    Vec3 sun{0.3, 0.4, -0.866}, moon{-0.6, 0.5, 0.624};
    double haze = 1.0, moonLight = 0.02;
    MsTable table;
    table.entries.assign(16, Vec3{0.1, 0.2, 0.3});
    const MsTable* ms = &table;
    SkyViewTable out;
    const FillSkyViewRow rows{sunUp, moonUp, sun, moon, haze, ms, moonLight, out};
    const std::vector<unsigned char> base = testing::SkyViewMemoKey(rows).Bytes();
    const struct {
        const char* input;
        std::function<void()> change, undo;
    } cases[] = {
        {"sun up", [&] { sunUp = false; }, [&] { sunUp = true; }},
        {"moon up", [&] { moonUp = false; }, [&] { moonUp = true; }},
        {"sun", [&] { sun.x = 0.31; }, [&] { sun.x = 0.3; }},
        {"moon", [&] { moon.z = 0.625; }, [&] { moon.z = 0.624; }},
        {"haze", [&] { haze = 1.01; }, [&] { haze = 1.0; }},
        {"moonlight", [&] { moonLight = 0.03; }, [&] { moonLight = 0.02; }},
        {"an entry of the table", [&] { table.entries[7].y = 0.25; },
         [&] { table.entries[7].y = 0.2; }},
        {"the table's size", [&] { table.entries.push_back({}); },
         [&] { table.entries.pop_back(); }},
        {"no table", [&] { ms = nullptr; }, [&] { ms = &table; }},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_NE(testing::SkyViewMemoKey(rows).Bytes(), base) << c.input;
        c.undo();
        ASSERT_EQ(testing::SkyViewMemoKey(rows).Bytes(), base) << c.input;
    }
}

// Stage 2 through the pool: from the memo the same table to the last bit as the rows compute
// with the memo off, for each multiple-scattering table it is given.
TEST_F(RunMemoTest, StageTwoTakesTheTableItComputes) {
    SkySettings s;
    s.sunDir = Vec3{0.3, 0.4, -0.866};
    s.moonEnabled = true;
    s.moonDir = Vec3{-0.6, 0.5, 0.624};
    s.haze = 1.37;  // a haze no other test renders
    RenderQuantities q = ComputeRenderQuantities(s, 64, 32);
    ASSERT_TRUE(q.sunUp && q.moonUp);
    const ParallelForFn pool = ThreadPool::Shared().AsParallelFor();
    ObtainMsTable(q, pool);
    auto brighter = std::make_shared<MsTable>(*q.msTable);
    for (Vec3& e : brighter->entries) e = e * 1.5;
    std::vector<Vec3> first;
    for (const std::shared_ptr<const MsTable>& ms :
         {q.msTable, std::shared_ptr<const MsTable>(brighter)}) {
        q.msTable = ms;
        std::vector<Vec3> computed;
        {
            const ScopedMemoOff off;
            ASSERT_TRUE(FillSkyViewTable(q, pool));
            computed = q.skyView.entries;
        }
        if (first.empty()) {
            first = computed;
        } else {
            EXPECT_NE(std::memcmp(first.data(), computed.data(), computed.size() * sizeof(Vec3)), 0)
                << "the brighter table changes no entry: the key test shows nothing";
        }
        for (int k = 0; k < 2; ++k) {
            const uint64_t handOffs = ThreadPool::HandOffs();
            ASSERT_TRUE(FillSkyViewTable(q, pool));
            if (k == 1) {
                EXPECT_EQ(ThreadPool::HandOffs(), handOffs) << "the rows ran again";
            }
            ASSERT_EQ(q.skyView.entries.size(), computed.size());
            EXPECT_EQ(std::memcmp(q.skyView.entries.data(), computed.data(),
                                  computed.size() * sizeof(Vec3)),
                      0);
        }
    }
}

}  // namespace
}  // namespace helio::testing
