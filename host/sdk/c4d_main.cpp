// The module entry: keeps the host's table on initialisation and hands the other entry codes
// to the plug-in's start, end and message functions.
#include "host/sdk/c4d_main.h"

#include <atomic>
#include <cstdint>
#include <string>

#include "host/sdk/sdk_state.h"

namespace {

// The host's table, null until the first accepted initialisation and again after the last end. It
// is stored with release only after g_maxon and the yield delegate are set, so a thread that reads
// it non-null with acquire also sees those two. c4d_main reads it to decide whether start and
// plug-in messages reach the plug-in.
std::atomic<const HostApi*> installedTable{nullptr};
std::string moduleFileName;
std::atomic<HostResource*> pluginResource{nullptr};
int32_t references = 0;  // successful initialisations not yet ended; main thread only

// The table is loaded on every call, so a yield that comes after End does nothing instead of
// calling through a cleared table.
void YieldThroughHost() {
    if (const HostApi* api = installedTable.load(std::memory_order_acquire)) {
        api->cpuYield(api->context);
    }
}

void YieldNowhere() {}

// A second initialisation while connected only counts one more reference; its api and fileName are
// ignored and the first table stays in use, so validation happens only on the first.
int32_t Initialise(const HostApi* api, const char* fileName) {
    if (installedTable.load(std::memory_order_relaxed) != nullptr) {
        ++references;
        return ENTRYRESULT_OK;
    }
    // The size check ensures that every slot this SDK calls lies inside the table the host built.
    if (api == nullptr || api->apiVersion < HOST_API_MIN_VERSION ||
        api->tableSize < static_cast<int32_t>(sizeof(HostApi)) || fileName == nullptr ||
        fileName[0] == '\0') {
        return ENTRYRESULT_REFUSED;
    }
    // The assignment can throw bad_alloc. It is caught so no exception crosses the C entry, and
    // because nothing has been published yet a refusal leaves the module unconnected.
    try {
        moduleFileName = fileName;
    } catch (...) {
        return ENTRYRESULT_REFUSED;
    }
    references = 1;
    g_maxon = api;
    g_CpuYieldDelegate = YieldThroughHost;
    installedTable.store(api, std::memory_order_release);
    return ENTRYRESULT_OK;
}

int32_t End() {
    // An end without a matching init does nothing, and only the last one tears down. For example,
    // two inits then two ends: the first end goes 2 to 1 and returns; the second goes 1 to 0 and
    // continues.
    if (references == 0 || --references > 0) return ENTRYRESULT_OK;
    try {
        OnPluginEnd();
    } catch (...) {
    }
    // This must come before the table is cleared, because SetResource returns the old resource to
    // the host only while Table() is non-null.
    host_sdk::SetResource(nullptr);
    installedTable.store(nullptr, std::memory_order_release);
    g_maxon = nullptr;
    g_CpuYieldDelegate = YieldNowhere;
    moduleFileName.clear();
    return ENTRYRESULT_OK;
}

}  // namespace

extern "C" {
const HostApi* g_maxon = nullptr;
void (*g_CpuYieldDelegate)() = YieldNowhere;
}

namespace host_sdk {

const HostApi* Table() {
    return installedTable.load(std::memory_order_acquire);
}
const std::string& ModuleFileName() {
    return moduleFileName;
}
HostResource* Resource() {
    return pluginResource.load(std::memory_order_acquire);
}

// The exchange means only the caller that swaps a given pointer out passes it to
// freePluginResource.
void SetResource(HostResource* resource) {
    HostResource* old = pluginResource.exchange(resource, std::memory_order_acq_rel);
    const HostApi* api = Table();
    if (old != nullptr && api != nullptr) api->freePluginResource(api->context, old);
}

}  // namespace host_sdk

extern "C" int32_t c4d_main(int32_t code, void* p1, void* p2, void* /*p3*/) {
    // Read once, so both the start and the message branches judge the connection as it was on
    // entry.
    const bool connected = host_sdk::Table() != nullptr;
    switch (code) {
        case ENTRYMSG_INIT:
            return Initialise(static_cast<const HostApi*>(p1), static_cast<const char*>(p2));
        case ENTRYMSG_START:
            if (!connected) return ENTRYRESULT_FALSE;
            try {
                return OnPluginStart() ? ENTRYRESULT_OK : ENTRYRESULT_FALSE;
            } catch (...) {
                return ENTRYRESULT_FALSE;
            }
        case ENTRYMSG_END:
            return End();
        case ENTRYMSG_PROBE:
            return ENTRYRESULT_PROBE;
        case ENTRYMSG_PLUGIN_MESSAGE:
            if (!connected) return ENTRYRESULT_UNHANDLED;
            try {
                // The id travels as an integer stored in the pointer and is narrowed back to
                // int32_t.
                const auto id = static_cast<int32_t>(reinterpret_cast<intptr_t>(p1));
                return OnPluginMessage(id, p2) ? ENTRYRESULT_OK : ENTRYRESULT_UNHANDLED;
            } catch (...) {
                return ENTRYRESULT_UNHANDLED;
            }
        default:
            return ENTRYRESULT_UNHANDLED;
    }
}
