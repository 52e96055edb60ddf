// The animation scene hook's node data. Registration needs only its allocation; the evaluation
// that stamps moving skies arrives with the shader.
#pragma once

#include "host/sdk/node_data.h"

namespace helio {

class HelioscapeHook : public SceneHookData {
  public:
    ~HelioscapeHook() override = default;
};

// A new hook object in a zero-filled block from the host's allocator, or null.
NodeData* AllocHook();

}  // namespace helio
