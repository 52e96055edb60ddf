// A stand-in host with the plug-in started (resource loaded, shader and hook registered) and a
// document holding one sky shader in a material. Sky renders are kept cheap: the smallest
// resolution, no clouds, GPU option off, a moonless night.
#pragma once

#include <gtest/gtest.h>

#include "plugin/helioscape_shader.h"
#include "plugin/plugin_ids.h"
#include "plugin/shader_parameters.h"
#include "tests/plugin/connected_host.h"

namespace helio::testing {

class StartedPlugin : public ConnectedHost {
  protected:
    void SetUp() override {
        ASSERT_EQ(Connect(), ENTRYRESULT_OK);
        ASSERT_EQ(Message(PLUGINMSG_RESOURCE_INIT), ENTRYRESULT_OK);
        ASSERT_EQ(Entry(ENTRYMSG_START), ENTRYRESULT_OK);
        document = standin::NewDocument(host);
        material = standin::AddMaterial(*document, "Sky");
        node = standin::AddShader(*material, HELIOSCAPE_SHADER_ID);
        ASSERT_NE(node, nullptr);
        MakeCheap(node);
    }
    void TearDown() override {
        document.reset();
        ConnectedHost::TearDown();
    }

    static void MakeCheap(HostNode* n) {
        HostContainer* c = GetNodeContainer(n);
        WriteInt32Param(c, HELIOSCAPE_RESOLUTION, 0);
        WriteFloatParam(c, HELIOSCAPE_CLOUD_COVER, 0.0);
        WriteBoolParam(c, HELIOSCAPE_GPU_CLOUDS, false);
        // A night sky without moon needs no multiple-scattering table.
        WriteInt32Param(c, HELIOSCAPE_SUN_MODE, 1);
        WriteFloatParam(c, HELIOSCAPE_SUN_ELEVATION, -1.0);
        WriteBoolParam(c, HELIOSCAPE_MOON_ENABLED, false);
    }
    HelioscapeShader& Shader() { return *static_cast<HelioscapeShader*>(node->data); }
    HostContainer* Params() { return GetNodeContainer(node); }
    int32_t Prepare(double numerator, double denominator = 1.0) {
        RenderPassInfo pass;
        pass.renderTime = HostTime{numerator, denominator};
        return Shader().PrepareRender(node, pass);
    }

    std::unique_ptr<HostDocument> document;
    HostNode* material = nullptr;
    HostNode* node = nullptr;
};

}  // namespace helio::testing
