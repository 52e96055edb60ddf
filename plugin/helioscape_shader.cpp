#include "plugin/helioscape_shader.h"

#include <new>

#include "host/sdk/host_ops.h"

namespace helio {

NodeData* AllocShader() {
    void* block = AllocClear(static_cast<int64_t>(sizeof(HelioscapeShader)));
    if (block == nullptr) return nullptr;
    try {
        return new (block) HelioscapeShader();
    } catch (...) {
        Free(block);
        return nullptr;
    }
}

}  // namespace helio
