// The run's shared multiple-scattering table: a table read back from its file is the built
// table to the last bit, the run's own file holds this build's table, and a file that is not
// whole, or was written for another haze, is refused.
#include "tests/support/ms_table_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "model/sky_tables.h"
#include "tests/support/thread_pool.h"

namespace helio::testing {
namespace {

const MsTable& BuiltTable() {
    static const MsTable table = [] {
        MsTable t;
        BuildMsTable(t, kSharedMsTableHaze, ThreadPool::Shared().AsParallelFor(1));
        return t;
    }();
    return table;
}

bool SameBits(const MsTable& a, const MsTable& b) {
    return a.entries.size() == b.entries.size() &&
           std::memcmp(a.entries.data(), b.entries.data(), a.entries.size() * sizeof(Vec3)) == 0;
}

std::string ScratchPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("helio_ms_table_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

std::vector<char> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(MsTableFile, ATableReadBackIsTheBuiltTableBitForBit) {
    const std::string path = ScratchPath("roundtrip");
    ASSERT_TRUE(WriteMsTableFile(path, kSharedMsTableHaze, BuiltTable()));
    const std::shared_ptr<const MsTable> read = ReadMsTableFile(path, kSharedMsTableHaze);
    std::remove(path.c_str());
    ASSERT_TRUE(read);
    EXPECT_TRUE(SameBits(*read, BuiltTable()));
}

// The table this process loaded from the run's file (written by the fixture) is the table this
// build builds; when the process found none (a program run by hand), it built its own.
TEST(MsTableFile, TheRunsSharedTableIsThisBuildsTable) {
    const std::shared_ptr<const MsTable> shared = SharedMsTable();
    if (!shared) GTEST_SKIP() << "this process found no shared table";
    EXPECT_TRUE(SameBits(*shared, BuiltTable()));
}

TEST(MsTableFile, FilesNotWholeOrForAnotherHazeAreRefused) {
    const std::string path = ScratchPath("damaged");
    ASSERT_TRUE(WriteMsTableFile(path, kSharedMsTableHaze, BuiltTable()));
    const std::vector<char> whole = ReadBytes(path);
    ASSERT_GT(whole.size(), 100u);
    struct Case {
        const char* what;
        std::function<void(std::vector<char>&)> damage;
        double haze;
    };
    const Case cases[] = {
        {"empty", [](std::vector<char>& b) { b.clear(); }, kSharedMsTableHaze},
        {"one byte short", [](std::vector<char>& b) { b.pop_back(); }, kSharedMsTableHaze},
        {"one byte more", [](std::vector<char>& b) { b.push_back(0); }, kSharedMsTableHaze},
        {"other magic", [](std::vector<char>& b) { b[0] ^= 1; }, kSharedMsTableHaze},
        {"other key", [](std::vector<char>& b) { b[8] ^= 1; }, kSharedMsTableHaze},
        {"other entry count", [](std::vector<char>& b) { b[16] ^= 1; }, kSharedMsTableHaze},
        {"other checksum", [](std::vector<char>& b) { b[24] ^= 1; }, kSharedMsTableHaze},
        {"an entry's lowest bit", [](std::vector<char>& b) { b[32 + 24 * 1000] ^= 1; },
         kSharedMsTableHaze},
        {"the last entry's sign", [](std::vector<char>& b) { b.back() ^= char(0x80); },
         kSharedMsTableHaze},
        {"read for another haze", [](std::vector<char>&) {}, 1.5},
    };
    for (const Case& c : cases) {
        std::vector<char> bytes = whole;
        c.damage(bytes);
        WriteBytes(path, bytes);
        EXPECT_FALSE(ReadMsTableFile(path, c.haze)) << c.what;
    }
    WriteBytes(path, whole);
    EXPECT_TRUE(ReadMsTableFile(path, kSharedMsTableHaze)) << "the undamaged file";
    std::remove(path.c_str());
    EXPECT_FALSE(ReadMsTableFile(path, kSharedMsTableHaze)) << "a missing file";
}

}  // namespace
}  // namespace helio::testing
