// The animation scene hook: on every evaluation of a document it finds each sky shader whose sky
// moves with time (clouds with motion, or an aurora) and writes the current frame into its frame
// stamp, marking the shader and its owner changed so the host prepares it anew.
#pragma once

#include <cstdint>

#include "host/sdk/node_data.h"

namespace helio {

inline constexpr int32_t kNoFrameStamp = -1000000;  // the stamp of a shader never stamped

class HelioscapeHook : public SceneHookData {
  public:
    ~HelioscapeHook() override = default;
    int32_t OnSceneEvaluate(HostNode* hook, HostDocument* document, HostThread* thread,
                            int32_t priority, int32_t flags) noexcept override;
};

// A new hook object in a zero-filled block from the host's allocator, or null.
NodeData* AllocHook();

// True when the sky of these parameters changes with time.
bool SkyMovesWithTime(const HostContainer* container);

// The object, its following siblings and everything below them.
void StampObjectTree(HostNode* object, int32_t frame);
// The shader, its following siblings and their nested shaders; owner (the material, tag or
// object at the top of the shader tree, or null) is marked with every stamped shader.
void StampShaderTree(HostNode* shader, HostNode* owner, int32_t frame);

}  // namespace helio
