// The base classes of a plug-in's node data. The host creates one object per node through the
// allocation callback given at registration and calls these operations on it; the object lives
// in a zero-filled block from AllocClear, and the host destroys it (virtual destructor) and frees
// the block. Every operation is noexcept: no exception crosses into the host.
#pragma once

#include <cstdint>

#include "host/sdk/host_api.h"

class BaseData {
  public:
    virtual ~BaseData() = default;
};

class NodeData : public BaseData {
  public:
    // Called once after construction, before the node is used.
    virtual bool InitNode(HostNode*) noexcept { return true; }
    virtual bool HandleMessage(HostNode*, int32_t /*messageType*/, void* /*data*/) noexcept {
        return true;
    }
    // Fills the node's panel description; false leaves the host's default description.
    virtual bool BuildDescription(HostNode*, HostDescription*, int32_t& /*flags*/) noexcept {
        return false;
    }
};

class ShaderData : public NodeData {
  public:
    virtual bool InitShaderDefaults(HostNode*) noexcept { return true; }
    bool InitNode(HostNode* node) noexcept final { return InitShaderDefaults(node); }

    virtual int32_t PrepareRender(HostNode*, const RenderPassInfo&) noexcept {
        return INITRENDERRESULT_OK;
    }
    virtual void ReleaseRender(HostNode*) noexcept {}
    virtual HostVector SampleColor(HostNode*, const ColorSample&) noexcept { return {}; }
};

class SceneHookData : public NodeData {
  public:
    // Called on every evaluation of a document, in the order of the hooks' priorities.
    virtual int32_t OnSceneEvaluate(HostNode* /*hook*/, HostDocument*, HostThread*,
                                    int32_t /*priority*/, int32_t /*flags*/) noexcept {
        return EXECUTIONRESULT_OK;
    }
};
