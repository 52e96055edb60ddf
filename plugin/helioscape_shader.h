// The sky shader's node data. Registration needs only its allocation; the shader's operations
// arrive with the settings reader and the image cache.
#pragma once

#include "host/sdk/node_data.h"

namespace helio {

class HelioscapeShader : public ShaderData {
  public:
    ~HelioscapeShader() override = default;
};

// A new shader object in a zero-filled block from the host's allocator, or null.
NodeData* AllocShader();

}  // namespace helio
