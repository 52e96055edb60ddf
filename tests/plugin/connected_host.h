// A stand-in host whose table is installed in the SDK linked into the test, as the module entry
// does it; the test may replace entries of the table before connecting. Disconnecting (the end
// message) puts the SDK back to its unconnected state for the next test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "host/host_api_table.h"
#include "host/host_context.h"
#include "host/sdk/c4d_main.h"
#include "host/sdk/host_ops.h"

namespace helio::testing {

class ConnectedHost : public ::testing::Test {
  protected:
    // The module file the SDK believes it was loaded from; its folder holds the shipped res/.
    static constexpr const char* kModuleFile = HELIO_RESOURCE_DIR "/../helioscape.so";

    HostContext host{2};
    HostApi api = standin::MakeHostApi(host);

    int32_t Connect() {
        return c4d_main(ENTRYMSG_INIT, &api, const_cast<char*>(kModuleFile), nullptr);
    }
    int32_t Entry(int32_t code, void* p1 = nullptr, void* p2 = nullptr) {
        return c4d_main(code, p1, p2, nullptr);
    }
    int32_t Message(int32_t id, void* data = nullptr) {
        return Entry(ENTRYMSG_PLUGIN_MESSAGE, reinterpret_cast<void*>(static_cast<intptr_t>(id)),
                     data);
    }

    void TearDown() override {
        while (HostConnected()) c4d_main(ENTRYMSG_END, nullptr, nullptr, nullptr);
    }
};

}  // namespace helio::testing
