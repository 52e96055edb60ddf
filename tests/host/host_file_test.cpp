/*
 * Tests HostFile, whose writes replace the target only when Close succeeds. Until then the old
 * content stays readable, and failed or abandoned writes leave neither a new file nor a leftover
 * one. A failure's errno stays in file.error, and later writes and Close keep failing. Separately,
 * the last failure's path and error are kept process-wide. LastWriteFailure reads them and
 * ForgetWriteFailure clears them.
 */
#include "host/host_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <climits>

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

// Counts every entry in the folder, not recursively and not only files. A count of 1 after a
// replace shows that no temporary was left behind.
size_t FilesIn(const std::string& folder) {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++n;
    }
    return n;
}

// Written as the target's old content before each test, so a failed write can be seen to have kept
// it.
const std::vector<uint8_t> kOld = {'o', 'l', 'd'};

TEST(HostFile, CompleteWriteReplacesTheFileAndLeavesNoTemporary) {
    TempFolder folder;
    const std::string path = folder / "sky_0001.hdr";
    ASSERT_TRUE(WriteBytesFile(path, kOld));
    // 100000 bytes sent as 60000 then 40000, so the result also checks that consecutive writes
    // append in order.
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
    // Lowers RLIMIT_FSIZE to 4096 bytes so the 1 MiB write fails with EFBIG. SIGXFSZ is ignored
    // because exceeding the limit otherwise sends a signal that ends the process by default.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool written = WriteBytes(file, data.data(), static_cast<int64_t>(data.size()));
    // The limit and handler are put back before any expectation runs, so later tests work under
    // the saved limit.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    EXPECT_EQ(file.error, EFBIG);
    EXPECT_FALSE(WriteBytes(file, data.data(), 1));  // stays failed
    // Close also fails after the write error, and the old three bytes must still be the file's
    // content.
    EXPECT_FALSE(Close(file));
    EXPECT_EQ(ReadBytesFile(path), kOld);
    EXPECT_EQ(FilesIn(folder.Path()), 1u);
}

// Letting an open HostFile go out of scope without Close discards the written bytes. Because no
// target existed before, the folder ends up empty.
TEST(HostFile, AbandonedWriteLeavesNothing) {
    TempFolder folder;
    {
        HostFile file;
        ASSERT_TRUE(OpenForWrite(file, folder / "a.hdr"));
        ASSERT_TRUE(WriteBytes(file, kOld.data(), 3));
    }
    EXPECT_EQ(FilesIn(folder.Path()), 0u);
}

// The temporary name never makes a name that fits fail; a name that does not fit fails with the
// system's reason, kept for the caller after the file object is gone.
TEST(HostFile, LongNamesFailOnlyWhenTheTargetCannotExist) {
    TempFolder folder;
    struct Case {
        size_t leafBytes;
        int error;  // 0: written
    };
    // The leaves of NAME_MAX and NAME_MAX - 11 bytes must succeed. NAME_MAX + 1 and 300 bytes must
    // fail with ENAMETOOLONG. Since OpenForWrite is asserted to succeed in every case, the failure
    // shows up at Close.
    for (const Case c : {Case{NAME_MAX, 0}, Case{NAME_MAX - 11, 0},
                         Case{NAME_MAX + 1, ENAMETOOLONG}, Case{300, ENAMETOOLONG}}) {
        // Clears the process-wide record so each case sees only its own failure.
        ForgetWriteFailure();
        const std::string path = folder / std::string(c.leafBytes, 'n');
        {
            HostFile file;
            ASSERT_TRUE(OpenForWrite(file, path)) << c.leafBytes;
            ASSERT_TRUE(WriteBytes(file, kOld.data(), 3));
            EXPECT_EQ(Close(file), c.error == 0) << c.leafBytes;
            EXPECT_EQ(file.error, c.error) << c.leafBytes;
        }
        // Read after the HostFile is destroyed, which shows the failure outlives the file object.
        const std::optional<WriteFailure> failure = LastWriteFailure();
        EXPECT_EQ(failure.has_value(), c.error != 0) << c.leafBytes;
        if (failure) {
            EXPECT_EQ(failure->path, path);
            EXPECT_EQ(failure->error, c.error);
        }
        EXPECT_EQ(FilesIn(folder.Path()), c.error == 0 ? 1u : 0u) << c.leafBytes;
        std::error_code ec;
        // The error_code overload does not throw when the failed case left no file. Removing the
        // target lets the next case count from an empty folder.
        std::filesystem::remove(path, ec);
    }
}

TEST(HostFile, OpenFailsForImpossibleTargetsWithTheSystemsReason) {
    TempFolder folder;
    std::filesystem::create_directory(folder / "taken");
    struct Case {
        std::string path;
        int error;
    };
    // The cases: a missing parent folder gives ENOENT, an existing folder as target gives EISDIR,
    // a trailing slash gives EISDIR, and an empty path gives ENOENT.
    for (const Case& c : {Case{folder / "missing/sky.hdr", ENOENT}, Case{folder / "taken", EISDIR},
                          Case{folder.Path() + "/", EISDIR}, Case{"", ENOENT}}) {
        ForgetWriteFailure();
        HostFile file;
        EXPECT_FALSE(OpenForWrite(file, c.path));
        // After a failed open, writes and Close still fail, and file.error keeps the open's reason
        // rather than a later one.
        EXPECT_FALSE(WriteBytes(file, kOld.data(), 3));
        EXPECT_FALSE(Close(file));
        EXPECT_EQ(file.error, c.error) << c.path;
        const std::optional<WriteFailure> failure = LastWriteFailure();
        ASSERT_TRUE(failure) << c.path;
        EXPECT_EQ(failure->path, c.path);
        EXPECT_EQ(failure->error, c.error) << c.path;
    }
}

}  // namespace
}  // namespace standin
