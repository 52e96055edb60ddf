#include "host/host_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/host/support/image_files.h"
#include "tests/host/support/temp_folder.h"

namespace standin {
namespace {

using helio::testing::ReadBytesFile;
using helio::testing::TempFolder;
using helio::testing::WriteBytesFile;

size_t FilesIn(const std::string& folder) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++n;
    }
    return n;
}

const std::vector<uint8_t> kOld = {'o', 'l', 'd'};

TEST(HostFile, CompleteWriteReplacesTheFileAndLeavesNoTemporary) {
    TempFolder folder;
    const std::string path = folder / "sky_0001.hdr";
    ASSERT_TRUE(WriteBytesFile(path, kOld));
    const std::vector<uint8_t> data(100000, 7);
    HostFile file;
    ASSERT_TRUE(OpenForWrite(file, path));
    EXPECT_EQ(ReadBytesFile(path), kOld);  // nothing visible until closed
    ASSERT_TRUE(WriteBytes(file, data.data(), 60000));
    ASSERT_TRUE(WriteBytes(file, data.data() + 60000, 40000));
    ASSERT_TRUE(Close(file));
    EXPECT_EQ(ReadBytesFile(path), data);
    EXPECT_EQ(FilesIn(folder.Path()), 1u);
}

// A write that fails part-way (here: the process's file-size limit) leaves the old file whole.
TEST(HostFile, FailedWriteKeepsTheOldFile) {
    TempFolder folder;
    const std::string path = folder / "sky.hdr";
    ASSERT_TRUE(WriteBytesFile(path, kOld));
    HostFile file;
    ASSERT_TRUE(OpenForWrite(file, path));
    const std::vector<uint8_t> data(1 << 20, 1);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = WriteBytes(file, data.data(), static_cast<int64_t>(data.size()));
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_FALSE(WriteBytes(file, data.data(), 1));  // stays failed
    EXPECT_FALSE(Close(file));
    EXPECT_EQ(ReadBytesFile(path), kOld);
    EXPECT_EQ(FilesIn(folder.Path()), 1u);
}

TEST(HostFile, AbandonedWriteLeavesNothing) {
    TempFolder folder;
    {
        HostFile file;
        ASSERT_TRUE(OpenForWrite(file, folder / "a.hdr"));
        ASSERT_TRUE(WriteBytes(file, kOld.data(), 3));
    }
    EXPECT_EQ(FilesIn(folder.Path()), 0u);
}

TEST(HostFile, OpenFailsForImpossibleTargets) {
    TempFolder folder;
    std::filesystem::create_directory(folder / "taken");
    for (const std::string& path :
         {folder / "missing/sky.hdr", folder / "taken", folder.Path() + "/", std::string()}) {
        HostFile file;
        EXPECT_FALSE(OpenForWrite(file, path)) << path;
        EXPECT_FALSE(WriteBytes(file, kOld.data(), 3));
        EXPECT_FALSE(Close(file));
    }
}

}  // namespace
}  // namespace standin
