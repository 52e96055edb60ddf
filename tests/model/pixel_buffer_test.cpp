// The pixel storage: std::vector<float> behaviour everywhere but ResizeForOverwrite, its
// storage rules, the conversions to and from a plain float vector, and the large-page advice.
#include "model/pixel_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "tests/support/alloc_failure.h"

namespace helio {
namespace {

TEST(PixelBuffer, GrowsWithZerosLikeAFloatVector) {
    PixelBuffer a(4);
    EXPECT_EQ(a, (std::vector<float>{0, 0, 0, 0}));
    a.assign(3, 2.0f);
    a.resize(5);
    EXPECT_EQ(a, (std::vector<float>{2, 2, 2, 0, 0}));
    a.resize(6, 9.0f);
    EXPECT_EQ(a, (std::vector<float>{2, 2, 2, 0, 0, 9}));
    PixelBuffer b(2, 1.5f);
    EXPECT_EQ(b, (std::vector<float>{1.5f, 1.5f}));
}

TEST(PixelBuffer, ConvertsAndComparesWithAFloatVector) {
    // Copies to and from a plain vector are spelled out, so that no image is copied by accident.
    const std::vector<float> plain{1, 2, 3};
    PixelBuffer pixels(plain);
    EXPECT_TRUE(pixels == plain);
    EXPECT_TRUE(plain == pixels);
    EXPECT_FALSE(pixels != plain);
    const auto back = static_cast<std::vector<float>>(pixels);
    EXPECT_EQ(back, plain);
    pixels = std::vector<float>{4, 5};
    EXPECT_EQ(pixels.size(), 2u);
    EXPECT_NE(pixels, plain);
    EXPECT_EQ(pixels, (PixelBuffer{4, 5}));
    EXPECT_NE(pixels, (PixelBuffer{4, 5, 6}));
}

TEST(PixelBuffer, ResizeForOverwriteKeepsLargeEnoughStorageAndReplacesSmallStorage) {
    PixelBuffer pixels(1000, 3.0f);
    const float* storage = pixels.data();
    pixels.ResizeForOverwrite(10);
    EXPECT_EQ(pixels.data(), storage);
    EXPECT_EQ(pixels.size(), 10u);
    EXPECT_EQ(pixels[9], 3.0f);  // the kept floats are not rewritten
    pixels.ResizeForOverwrite(1000);
    EXPECT_EQ(pixels.data(), storage);
    EXPECT_EQ(pixels.size(), 1000u);

    pixels.ResizeForOverwrite(5000);
    EXPECT_EQ(pixels.size(), 5000u);
    EXPECT_GE(pixels.capacity(), 5000u);
    pixels.ResizeForOverwrite(0);
    EXPECT_TRUE(pixels.empty());
}

// The small storage goes first, so memory exhaustion at the new one leaves nothing held.
TEST(PixelBuffer, ResizeForOverwriteThatRunsOutOfMemoryLeavesItEmpty) {
    PixelBuffer pixels(100, 1.0f);
    {
        testing::ScopedAllocationFailure fail(5000 * sizeof(float));
        EXPECT_THROW(pixels.ResizeForOverwrite(5000), std::bad_alloc);
        EXPECT_EQ(fail.Failed(), 1);
    }
    EXPECT_TRUE(pixels.empty());
    EXPECT_EQ(pixels.capacity(), 0u);
    pixels.ResizeForOverwrite(5000);
    EXPECT_EQ(pixels.size(), 5000u);
}

// VmFlags of the mapping that holds address, from /proc/self/smaps; empty when not found.
std::string VmFlagsAt(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto a = reinterpret_cast<uintptr_t>(address);
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long begin = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &begin, &end) == 2 &&
            line.find('-') < line.find(' ')) {
            inside = a >= begin && a < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            return line;
        }
    }
    return {};
}

TEST(AdviseLargePages, AdvisesTheWholePagesOfALargeRangeAndKeepsTheContents) {
    constexpr size_t kFloats = size_t{24} << 20 >> 2;  // 24 MiB
    PixelBuffer pixels;
    pixels.ResizeForOverwrite(kFloats);
    float* data = pixels.data() + 1;  // not page aligned
    const size_t bytes = (kFloats - 1) * sizeof(float);
    AdviseLargePages(data, bytes);
    for (size_t i = 0; i < kFloats; ++i) pixels[i] = static_cast<float>(i & 1023);
    AdviseLargePages(data, bytes);  // again, after the first touch
    for (size_t i = 0; i < kFloats; i += 4099) ASSERT_EQ(pixels[i], static_cast<float>(i & 1023));

    // Small or empty ranges are left alone.
    float few[16] = {};
    AdviseLargePages(few, sizeof few);
    AdviseLargePages(nullptr, bytes);
    AdviseLargePages(data, 0);

#if defined(__linux__)
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage")) {
        GTEST_SKIP() << "no transparent huge pages in this kernel";
    }
    const std::string flags = VmFlagsAt(pixels.data() + kFloats / 2);
    ASSERT_FALSE(flags.empty());
    EXPECT_NE((flags + " ").find(" hg "), std::string::npos) << flags;
#endif
}

}  // namespace
}  // namespace helio
