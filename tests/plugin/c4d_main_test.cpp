#include "host/sdk/c4d_main.h"

#include <gtest/gtest.h>

#include "tests/plugin/connected_host.h"

namespace helio::testing {
namespace {

class ModuleEntry : public ConnectedHost {};

TEST_F(ModuleEntry, InitialisationRefusesOldHostsAndMissingFileNames) {
    struct Case {
        int32_t apiVersion;
        const char* fileName;
        int32_t result;
    };
    // Versions 25107 and 0 fall below the lowest accepted version, 25108. A null or empty file
    // name is refused even with an accepted version.
    for (const Case c :
         {Case{25107, kModuleFile, ENTRYRESULT_REFUSED}, Case{0, kModuleFile, ENTRYRESULT_REFUSED},
          Case{25108, nullptr, ENTRYRESULT_REFUSED}, Case{25108, "", ENTRYRESULT_REFUSED},
          Case{25108, kModuleFile, ENTRYRESULT_OK}, Case{30000, kModuleFile, ENTRYRESULT_OK}}) {
        // Each case gets its own copy, so g_maxon can be compared against this copy's address.
        HostApi table = api;
        table.apiVersion = c.apiVersion;
        EXPECT_EQ(c4d_main(ENTRYMSG_INIT, &table, const_cast<char*>(c.fileName), nullptr), c.result)
            << c.apiVersion;
        EXPECT_EQ(HostConnected(), c.result == ENTRYRESULT_OK);
        EXPECT_EQ(g_maxon, c.result == ENTRYRESULT_OK ? &table : nullptr);
        // Ends any connection inside the loop so the next case starts unconnected.
        TearDown();
    }
    EXPECT_EQ(c4d_main(ENTRYMSG_INIT, nullptr, const_cast<char*>(kModuleFile), nullptr),
              ENTRYRESULT_REFUSED);
    HostApi shortTable = api;
    shortTable.tableSize = 16;  // a table from a host that knows fewer operations
    EXPECT_EQ(c4d_main(ENTRYMSG_INIT, &shortTable, const_cast<char*>(kModuleFile), nullptr),
              ENTRYRESULT_REFUSED);
}

// Without an accepted table the plug-in cannot reach the host: start and messages fail.
TEST_F(ModuleEntry, NothingRunsBeforeInitialisation) {
    EXPECT_EQ(Entry(ENTRYMSG_START), ENTRYRESULT_FALSE);
    EXPECT_EQ(Message(PLUGINMSG_RESOURCE_INIT), ENTRYRESULT_UNHANDLED);
    EXPECT_TRUE(host.plugins.empty());
    EXPECT_TRUE(standin::ConsoleLines(host).empty());
}

TEST_F(ModuleEntry, ResultsOfTheOtherCodes) {
    ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    EXPECT_EQ(Entry(ENTRYMSG_PROBE), ENTRYRESULT_PROBE);
    for (int32_t code : {0, 5, 7, 100, -1}) EXPECT_EQ(Entry(code), ENTRYRESULT_UNHANDLED) << code;
}

// A second initialisation keeps the first table; only the last end releases it and frees the
// resource.
TEST_F(ModuleEntry, EndAfterTheLastReference) {
    ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    HostApi other = api;
    ASSERT_EQ(c4d_main(ENTRYMSG_INIT, &other, const_cast<char*>(kModuleFile), nullptr),
              ENTRYRESULT_OK);
    // The second table is not installed, and g_maxon keeps the first one.
    EXPECT_EQ(g_maxon, &api);
    ASSERT_EQ(Message(PLUGINMSG_RESOURCE_INIT), ENTRYRESULT_OK);
    ASSERT_EQ(host.resources.size(), 1u);
    // Two initialisations need two ends, so after the first end the host stays connected and the
    // resource stays loaded.
    EXPECT_EQ(Entry(ENTRYMSG_END), ENTRYRESULT_OK);
    EXPECT_TRUE(HostConnected());
    EXPECT_EQ(host.resources.size(), 1u);
    EXPECT_EQ(Entry(ENTRYMSG_END), ENTRYRESULT_OK);
    EXPECT_FALSE(HostConnected());
    EXPECT_TRUE(host.resources.empty());
    EXPECT_EQ(Entry(ENTRYMSG_END), ENTRYRESULT_OK);  // nothing left to end
}

TEST_F(ModuleEntry, CpuYieldGoesThroughTheHost) {
    // The counter is static because the lambda must stay captureless to convert to the table's
    // function pointer.
    static int yields = 0;
    api.cpuYield = [](HostContext*) { ++yields; };
    g_CpuYieldDelegate();
    // Unconnected, the delegate does not reach the host's cpuYield.
    EXPECT_EQ(yields, 0);
    ASSERT_EQ(Connect(), ENTRYRESULT_OK);
    g_CpuYieldDelegate();
    EXPECT_EQ(yields, 1);
}

}  // namespace
}  // namespace helio::testing
