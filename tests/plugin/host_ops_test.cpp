/*
 * Tests the free host operations that reach the host through its function table. Before Connect
 * each one fails quietly with a default (false, null, an empty string or the caller's fallback),
 * and HostParallelFor runs on the caller. After Connect they reach the test host, whose console,
 * language and loader the tests check. HostOps only supplies the Connect of ConnectedHost.
 */
#include "host/sdk/host_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host/sdk/windows_loader.h"
#include "tests/plugin/connected_host.h"

namespace helio::testing {
namespace {

class HostOps : public ConnectedHost {};

// Nothing is connected yet, so every call here must return its empty result without a host.
TEST_F(HostOps, UnconnectedOperationsFailQuietly) {
    EXPECT_FALSE(RegisterShader(1, HostString("x"), 0, nullptr, HostString("X"), 0));
    EXPECT_TRUE(LoadResourceString(10000).IsEmpty());
    EXPECT_EQ(GetCurrentLanguage(), nullptr);
    EXPECT_EQ(AllocClear(16), nullptr);
    // A null container yields the caller's default, 2.5 here.
    EXPECT_EQ(ReadFloatParam(nullptr, 1000, 2.5), 2.5);
    EXPECT_EQ(AllocBitmap(), nullptr);
    EXPECT_EQ(LoadLibraryExW(u"/x", nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), nullptr);
    ConsoleWrite(HostString("lost"), TARGETAUDIENCE_ALL, WRITEMETA_DEFAULT);
    EXPECT_TRUE(standin::ConsoleLines(host).empty());
    std::vector<int> order;
    // Serial on the caller in index order, which is why an unguarded vector may collect the
    // indices.
    HostParallelFor(3, 16, [&](int32_t i) { order.push_back(i); });  // runs on the caller
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

TEST_F(HostOps, PluginFolderFromTheModuleFile) {
    ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    // The plugin folder is the parent of the resource directory, and the resource folder is its
    // res subfolder.
    EXPECT_EQ(PluginFolder().Path().Utf8(), HELIO_RESOURCE_DIR "/..");
    EXPECT_EQ(PluginResourceFolder().Path().Utf8(), HELIO_RESOURCE_DIR "/../res");
}

// 1000 indices in chunks of 16 must each run exactly once; counts of 0 and -3 run no body.
TEST_F(HostOps, ParallelForRunsEveryIndexOnTheHostsWorkers) {
    ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    std::vector<std::atomic<int>> hits(1000);
    HostParallelFor(1000, 16, [&](int32_t i) { hits[static_cast<size_t>(i)].fetch_add(1); });
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
    int calls = 0;
    HostParallelFor(0, 16, [&](int32_t) { ++calls; });
    HostParallelFor(-3, 16, [&](int32_t) { ++calls; });
    EXPECT_EQ(calls, 0);
}

// An exception of a body does not cross into the host; the loop stops handing out work and
// the first exception reaches the caller after every running body finished.
TEST_F(HostOps, ParallelForRethrowsTheFirstException) {
    ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    // The later bodies wait for the throw and then take a little time each, so that a loop
    // that stops handing out work ends far short of the count even when the throwing thread
    // is descheduled on a loaded machine.
    std::atomic<int> ran{0};
    std::atomic<bool> thrown{false};
    // A chunk size of 1 hands out indices one at a time, so the loop can stop soon after index 5
    // throws.
    EXPECT_THROW(HostParallelFor(100000, 1,
                                 [&](int32_t i) {
                                     ran.fetch_add(1);
                                     if (i == 5) {
                                         thrown.store(true);
                                         throw std::runtime_error("row 5");
                                     }
                                     while (i > 5 && !thrown.load()) std::this_thread::yield();
                                     std::this_thread::sleep_for(std::chrono::microseconds(20));
                                 }),
                 std::runtime_error);
    EXPECT_LT(ran.load(), 100000);
    // A bad_alloc from every body reaches the caller as bad_alloc, not as another type.
    EXPECT_THROW(HostParallelFor(10, 16, [](int32_t) { throw std::bad_alloc(); }), std::bad_alloc);
}

// A 1000-character string and a filename round-trip through a container. An unset id reads as an
// unset filename, and reading a filename id as a string gives an empty string.
TEST_F(HostOps, LongTextsSurviveTheTable) {
    ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    HostContainer* c = AllocContainer();
    ASSERT_NE(c, nullptr);
    const std::string longName(1000, 'n');
    WriteStringParam(c, 1042, HostString(longName));
    WriteFilenameParam(c, 1041, FilenameFromString(HostString("/exports/Himmel")));
    EXPECT_EQ(ReadStringParam(c, 1042).Utf8(), longName);
    EXPECT_EQ(ReadFilenameParam(c, 1041).Path().Utf8(), "/exports/Himmel");
    EXPECT_FALSE(FilenameIsSet(ReadFilenameParam(c, 1027)));
    EXPECT_TRUE(ReadStringParam(c, 1041).IsEmpty());
    FreeContainer(c);
    // FreeContainer also sets the caller's pointer to null.
    EXPECT_EQ(c, nullptr);
}

TEST_F(HostOps, LanguageIdentifier) {
    // The language is set before Connect so that the connected host reports de-CH.
    standin::SetLanguage(host, "de-CH");
    ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    EXPECT_EQ(GetIdentifier(GetCurrentLanguage()).Utf8(), "de-CH");
    EXPECT_TRUE(GetIdentifier(nullptr).IsEmpty());
}

TEST_F(HostOps, WindowsLoaderThroughTheTable) {
    ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    // MultiByteToWideChar with length -1 converts the terminator too and returns 0 on failure.
    WCHAR path[1024] = {};
    const std::string missing = std::string(HELIO_RESOURCE_DIR) + "/helioscape_gpu.dll";
    ASSERT_GT(MultiByteToWideChar(CP_UTF8, 0, missing.c_str(), -1, path, 1024), 0);
    EXPECT_EQ(LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH), nullptr);
    // Loading a file that does not exist returns null and leaves ERROR_MOD_NOT_FOUND as the last
    // error.
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    HMODULE self = LoadLibraryExW(u"" HELIO_PLUGIN_MODULE, nullptr, 0);
    ASSERT_NE(self, nullptr);
    // The plugin module loads through the table and exports its entry symbol, but not
    // hscApiVersion.
    EXPECT_NE(GetProcAddress(self, "c4d_main"), nullptr);
    EXPECT_EQ(GetProcAddress(self, "hscApiVersion"), nullptr);
    EXPECT_TRUE(FreeLibrary(self));
}

}  // namespace
}  // namespace helio::testing
