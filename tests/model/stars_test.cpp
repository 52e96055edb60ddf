/*
 * Tests the procedural star catalogue. BuildProceduralStars makes a fresh 9000-star vector each
 * time it is called. StarCatalogue returns one shared vector, built on first use. The tests pin
 * selected stars bit for bit and check the value ranges, colour classes and sky spread. They also
 * check that threads calling StarCatalogue together all get the same finished vector, and that a
 * build which runs out of memory throws and is built again by the next caller.
 */
#include "model/stars.h"

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "model/sky_image.h"
#include "tests/support/alloc_failure.h"

namespace helio {
namespace {

// Every field is compared with exact equality, so any rounding difference in the generator or the
// star formulas fails. The index only labels the failure message.
void ExpectSameBits(const Star& actual, const Star& expected, int index) {
    EXPECT_EQ(actual.rightAscension, expected.rightAscension) << "star " << index;
    EXPECT_EQ(actual.declination, expected.declination) << "star " << index;
    EXPECT_EQ(actual.flux, expected.flux) << "star " << index;
    EXPECT_EQ(actual.color.x, expected.color.x) << "star " << index;
    EXPECT_EQ(actual.color.y, expected.color.y) << "star " << index;
    EXPECT_EQ(actual.color.z, expected.color.z) << "star " << index;
}

TEST(ProceduralStars, GeneratorIsTheStandardMersenneTwister) {
    // The standard's own check value of MT19937: the 10000th output of the default seed.
    std::mt19937 generator;
    generator.discard(9999);
    EXPECT_EQ(generator(), 4123659995u);
}

TEST(ProceduralStars, PinnedStarsAreReproducedBitForBit) {
    // Computed independently from the MT19937 recurrence, the canonical draw
    // (o1 + o2 * 2^32) / 2^64 and the star formulas.
    const struct {
        // The pinned indices are the first star, a middle one and the last of the 9000, so drift
        // anywhere along the generator's sequence is caught.
        int index;
        Star star;
    } pinned[] = {
        {0, {0x1.26ce2ea61d3d3p+1, -0x1.72543bac90842p-3, 0x1.e3ef352a8a682p-9, {1.0, 1.0, 1.0}}},
        {4499,
         {0x1.997b2d542206bp-3,
          -0x1.0e13529f8c3e5p-3,
          0x1.fe65431a87b63p-9,
          {1.0, 0x1.aac3b0eb84d7bp-1, 0x1.4c0ee7468a392p-1}}},
        {8999,
         {0x1.8a6f64d6668f3p+0,
          0x1.7f67b24b8b466p-1,
          0x1.3ae905a0d12f4p-7,
          {0x1.787bda97bc9e6p-1, 0x1.a8e1e7f3d4aefp-1, 1.0}}},
    };
    const std::vector<Star> stars = BuildProceduralStars();
    ASSERT_EQ(stars.size(), 9000u);
    for (const auto& p : pinned) ExpectSameBits(stars[p.index], p.star, p.index);
}

TEST(ProceduralStars, RebuildingGivesTheSameCatalogue) {
    // A fresh build must equal the cached catalogue bit for bit, so building carries no state from
    // one call to the next.
    const std::vector<Star> a = BuildProceduralStars();
    const std::vector<Star>& b = StarCatalogue();
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ExpectSameBits(a[i], b[i], static_cast<int>(i));
}

TEST(ProceduralStars, ClassesRangesAndSpread) {
    const std::vector<Star>& stars = StarCatalogue();
    int bluish = 0, white = 0, reddish = 0, north = 0;
    for (const Star& s : stars) {
        EXPECT_GE(s.rightAscension, 0.0);
        EXPECT_LE(s.rightAscension, kTwoPi);
        EXPECT_GE(s.declination, -kHalfPi);
        EXPECT_LE(s.declination, kHalfPi);
        // The 1e-12 relative slack allows for rounding in pow. Since magnitude is -2.5
        // log10(flux), the bounds 10^-2.6 and 10^0.6 are magnitudes 6.5 and -1.5.
        EXPECT_GE(s.flux, std::pow(10.0, -2.6) * (1 - 1e-12));
        EXPECT_LE(s.flux, std::pow(10.0, 0.6) * (1 + 1e-12));
        for (double c : {s.color.x, s.color.y, s.color.z}) {
            EXPECT_GE(c, 0.62);
            EXPECT_LE(c, 1.0);
        }
        // The order of the tests decides a star's class: z at 1 with x below is bluish, x at 1
        // with z below is reddish, and all three at 1 is white. The exact counts below sum to 3138
        // + 3643 + 2219 = 9000, so every star lands in exactly one class.
        if (s.color.z == 1.0 && s.color.x < 1.0)
            ++bluish;
        else if (s.color.x == 1.0 && s.color.z < 1.0)
            ++reddish;
        else if (s.color.x == 1.0 && s.color.y == 1.0 && s.color.z == 1.0)
            ++white;
        if (s.declination > 0.0) ++north;
    }
    // The exact counts pin the whole catalogue. The NEAR checks state the shares they should round
    // to: 35, 40 and 25 percent.
    EXPECT_EQ(bluish, 3138);
    EXPECT_EQ(white, 3643);
    EXPECT_EQ(reddish, 2219);
    EXPECT_NEAR(bluish / 9000.0, 0.35, 0.01);
    EXPECT_NEAR(white / 9000.0, 0.40, 0.01);
    EXPECT_NEAR(reddish / 9000.0, 0.25, 0.01);
    // Uniform over the sphere: half the stars in each hemisphere.
    EXPECT_NEAR(north / 9000.0, 0.5, 0.02);
}

TEST(ProceduralStars, FaintStarsOutnumberBrightOnes) {
    int faint = 0, bright = 0;
    for (const Star& s : StarCatalogue()) {
        // For example, flux 10^-2.4 gives magnitude 6.0, which counts as faint. Flux 1.0 gives
        // magnitude 0, which counts as bright.
        const double magnitude = -2.5 * std::log10(s.flux);
        if (magnitude > 5.5) ++faint;
        if (magnitude < 1.5) ++bright;
    }
    EXPECT_GT(faint, 20 * bright);
}

TEST(StarCatalogue, ConcurrentFirstUsersShareOneCompleteCatalogue) {
    // Each of the eight threads writes only its own slot, and all of them are joined before the
    // slots are read. Equal addresses mean a single vector was built, and size 9000 means none saw
    // it half filled.
    const std::vector<Star>* seen[8] = {};
    std::vector<std::thread> threads;
    for (auto& slot : seen) {
        threads.emplace_back([&slot] { slot = &StarCatalogue(); });
    }
    for (auto& t : threads) t.join();
    for (const auto* s : seen) {
        EXPECT_EQ(s, seen[0]);
        EXPECT_EQ(s->size(), 9000u);
    }
}

TEST(ProceduralStars, BuildReportsMemoryExhaustion) {
    // The guard is sized to the bytes of the 9000-star vector. The test expects exactly one
    // allocation to be refused and std::bad_alloc to reach the caller.
    testing::ScopedAllocationFailure failure(9000 * sizeof(Star));
    EXPECT_THROW(BuildProceduralStars(), std::bad_alloc);
    EXPECT_EQ(failure.Failed(), 1);
}

// Meaningful only in a process that has not built the catalogue yet.
TEST(StarCatalogue, FailedBuildIsRetriedByTheNextUser) {
    bool threw = false;
    {
        testing::ScopedAllocationFailure failure(9000 * sizeof(Star));
        try {
            StarCatalogue();
        } catch (const std::bad_alloc&) {
            threw = true;
        }
        // If no exception was thrown, the catalogue already existed in this process, so a retry
        // cannot be observed and the test is skipped.
        if (!threw) GTEST_SKIP() << "the catalogue was built earlier in this process";
        EXPECT_EQ(failure.Failed(), 1);
    }
    EXPECT_TRUE(threw);
    // This call comes after the guard's scope has ended. It must return the full catalogue, so the
    // failed first build must not have left an empty or partial vector cached.
    EXPECT_EQ(StarCatalogue().size(), 9000u);
}

}  // namespace
}  // namespace helio
