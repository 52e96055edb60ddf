#include "plugin/helioscape_hook.h"

#include <new>

#include "host/sdk/host_ops.h"

namespace helio {

NodeData* AllocHook() {
    void* block = AllocClear(static_cast<int64_t>(sizeof(HelioscapeHook)));
    if (block == nullptr) return nullptr;
    return new (block) HelioscapeHook();
}

}  // namespace helio
