/*
 * Tests the scene-evaluation hook, which writes the current frame as a stamp parameter into each
 * node of the Helioscape shader type whose sky moves with time, and marks that node and one owner
 * changed. The fixture drives everything through Evaluate: it sets the document time and runs the
 * scene evaluation that calls the hook. Stamp reads the result back, and ClearMotion zeroes every
 * cover and motion parameter so that a case starts from a still sky. Tests then check stamps and
 * change counts on shaders, materials, tags and objects.
 */
#include "plugin/helioscape_hook.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/plugin/started_plugin.h"

namespace helio::testing {
namespace {

class AnimationHook : public StartedPlugin {
  protected:
    // An unset stamp reads as kNoFrameStamp, so a node the hook never wrote is told apart from one
    // stamped at frame 0.
    int32_t Stamp(HostNode* n) {
        return ReadInt32Param(GetNodeContainer(n), HELIOSCAPE_FRAME_STAMP, kNoFrameStamp);
    }
    void Evaluate(double seconds) {
        // The time is a frame count over the frame rate: 2.0 s at 30 fps gives 60/30, which the
        // hook stamps as frame 60.
        document->time = HostTime{seconds * document->fps, static_cast<double>(document->fps)};
        ASSERT_TRUE(standin::EvaluateScene(*document));
    }
    void ClearMotion(HostNode* n) {
        // Zero cover and zero motion is a sky that never moves, so each test sets only the
        // parameters it needs.
        for (int32_t id :
             {HELIOSCAPE_CLOUD_COVER, HELIOSCAPE_UPPER_COVER, HELIOSCAPE_STREAK_SHEET_COVER,
              HELIOSCAPE_RIPPLE_SHEET_COVER, HELIOSCAPE_THICK_SHEET_COVER, HELIOSCAPE_CELL_COVER,
              HELIOSCAPE_WIND_STRENGTH, HELIOSCAPE_EVOLUTION_SPEED, HELIOSCAPE_LIGHTNING_RATE,
              HELIOSCAPE_AURORA_ACTIVITY}) {
            WriteFloatParam(GetNodeContainer(n), id, 0.0);
        }
    }
};

// With no stamp yet the read falls back to kNoFrameStamp, which differs from frame 0, so the first
// evaluation writes.
TEST_F(AnimationHook, DefaultSkyIsStampedOncePerNewFrame) {
    WriteFloatParam(Params(), HELIOSCAPE_CLOUD_COVER, 0.3);  // the default
    EXPECT_EQ(FindParamValue(Params(), HELIOSCAPE_FRAME_STAMP), nullptr);
    Evaluate(0.0);  // a fresh shader at frame 0: the fall-back differs from 0
    EXPECT_EQ(Stamp(node), 0);
    // One write marks the shader with DIRTYFLAGS_DATA and also marks its material once.
    EXPECT_EQ(node->changeCount, 1);
    EXPECT_EQ(node->changeFlags, DIRTYFLAGS_DATA);
    EXPECT_EQ(material->changeCount, 1);
    Evaluate(0.0);  // the same frame again: nothing written, nothing marked
    EXPECT_EQ(node->changeCount, 1);
    EXPECT_EQ(material->changeCount, 1);
    // 2.0 s at 30 fps is frame 60, a new frame, so both counts rise again.
    Evaluate(2.0);
    EXPECT_EQ(Stamp(node), 60);
    EXPECT_EQ(node->changeCount, 2);
    EXPECT_EQ(material->changeCount, 2);
}

// The listed values are written over a still sky; moves says whether the hook must stamp and mark
// the node.
struct MotionCase {
    const char* name;
    std::vector<std::pair<int32_t, double>> values;  // on top of a sky without motion
    bool moves;
};

// Per the cases, cover alone or motion alone stays still, except aurora activity. Cover with wind,
// evolution or lightning moves, while negative wind and a NaN cover or aurora do not.
TEST_F(AnimationHook, OnlySkiesThatMoveWithTime) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const MotionCase cases[] = {
        {"nothing", {}, false},
        {"wind without cover", {{HELIOSCAPE_WIND_STRENGTH, 4.0}}, false},
        {"cover without motion", {{HELIOSCAPE_CLOUD_COVER, 0.5}}, false},
        {"cover and wind", {{HELIOSCAPE_CLOUD_COVER, 0.5}, {HELIOSCAPE_WIND_STRENGTH, 4.0}}, true},
        {"cell cover and evolution",
         {{HELIOSCAPE_CELL_COVER, 0.1}, {HELIOSCAPE_EVOLUTION_SPEED, 1.0}},
         true},
        {"ripple cover and lightning",
         {{HELIOSCAPE_RIPPLE_SHEET_COVER, 0.1}, {HELIOSCAPE_LIGHTNING_RATE, 2.0}},
         true},
        {"thick cover, negative wind",
         {{HELIOSCAPE_THICK_SHEET_COVER, 0.1}, {HELIOSCAPE_WIND_STRENGTH, -1.0}},
         false},
        {"aurora alone", {{HELIOSCAPE_AURORA_ACTIVITY, 3.0}}, true},
        {"NaN cover", {{HELIOSCAPE_CLOUD_COVER, nan}, {HELIOSCAPE_WIND_STRENGTH, 4.0}}, false},
        {"NaN aurora", {{HELIOSCAPE_AURORA_ACTIVITY, nan}}, false},
    };
    // Case k is evaluated at k seconds, so every evaluation is a new frame, and a moving case
    // expects k*30, e.g. 90 for the third.
    int frame = 0;
    for (const MotionCase& c : cases) {
        ClearMotion(node);
        for (auto [id, v] : c.values) WriteFloatParam(Params(), id, v);
        // Removing the previous case's stamp makes each case read only what its own evaluation
        // wrote.
        Params()->values.erase(HELIOSCAPE_FRAME_STAMP);
        const int32_t before = node->changeCount;
        Evaluate(++frame);
        EXPECT_EQ(Stamp(node) == frame * 30, c.moves) << c.name;
        // A moving case marks the node exactly once; a still one must not touch it.
        EXPECT_EQ(node->changeCount - before, c.moves ? 1 : 0) << c.name;
    }
}

// Only the innermost of three nested shaders moves: it is stamped, and the material at the top is
// marked, not the shaders between.
TEST_F(AnimationHook, NestedShaderMarksTheMaterial) {
    ClearMotion(node);
    HostNode* outer = standin::AddShader(*material, HELIOSCAPE_SHADER_ID);
    ClearMotion(outer);
    HostNode* middle = standin::AddShader(*outer, HELIOSCAPE_SHADER_ID);
    ClearMotion(middle);
    HostNode* inner = standin::AddShader(*middle, HELIOSCAPE_SHADER_ID);
    ClearMotion(inner);
    WriteFloatParam(GetNodeContainer(inner), HELIOSCAPE_AURORA_ACTIVITY, 2.0);
    Evaluate(1.0);
    EXPECT_EQ(Stamp(inner), 30);
    EXPECT_EQ(inner->changeCount, 1);
    EXPECT_EQ(material->changeCount, 1);
    EXPECT_EQ(outer->changeCount, 0);
    EXPECT_EQ(middle->changeCount, 0);
    EXPECT_EQ(FindParamValue(GetNodeContainer(outer), HELIOSCAPE_FRAME_STAMP), nullptr);
}

// The tag's shader keeps its default, moving parameters and is stamped at 0.5 s (frame 15), which
// marks the tag but not the object, its parent or the still material.
TEST_F(AnimationHook, ShaderInATagOfAChildObjectMarksTheTag) {
    ClearMotion(node);
    HostNode* parent = standin::AddObject(*document, nullptr, "Parent");
    standin::AddObject(*document, parent, "First child");
    HostNode* child = standin::AddObject(*document, parent, "Second child");
    standin::AddTag(*child, "Plain tag");
    HostNode* tag = standin::AddTag(*child, "Sky tag");
    HostNode* sky = standin::AddShader(*tag, HELIOSCAPE_SHADER_ID);
    HostNode* onObject = standin::AddShader(*child, HELIOSCAPE_SHADER_ID);
    ClearMotion(onObject);
    Evaluate(0.5);
    EXPECT_EQ(Stamp(sky), 15);
    EXPECT_EQ(sky->changeCount, 1);
    EXPECT_EQ(tag->changeCount, 1);
    EXPECT_EQ(child->changeCount, 0);
    EXPECT_EQ(parent->changeCount, 0);
    EXPECT_EQ(onObject->changeCount, 0);
    EXPECT_EQ(material->changeCount, 0);
    // A moving shader owned by the object itself marks the object.
    WriteFloatParam(GetNodeContainer(onObject), HELIOSCAPE_AURORA_ACTIVITY, 1.0);
    // At 1.0 s the tag's shader is on a new frame again, so the tag reaches 2, and the object's
    // now-moving shader marks the object.
    Evaluate(1.0);
    EXPECT_EQ(child->changeCount, 1);
    EXPECT_EQ(tag->changeCount, 2);
}

// Called directly, the hook returns OK for a missing document and for a document without nodes.
TEST_F(AnimationHook, OtherShadersAndEmptyDocuments) {
    HostNode* hook = document->hooks.empty() ? nullptr : document->hooks[0].get();
    HelioscapeHook direct;
    EXPECT_EQ(direct.OnSceneEvaluate(hook, nullptr, nullptr, 0, 0), EXECUTIONRESULT_OK);
    auto empty = standin::NewDocument(host);
    EXPECT_EQ(direct.OnSceneEvaluate(hook, empty.get(), nullptr, 0, 0), EXECUTIONRESULT_OK);
    // A node of another type is never written, even with moving parameters.
    node->type = HELIOSCAPE_SHADER_ID + 7;
    Evaluate(3.0);
    EXPECT_EQ(FindParamValue(Params(), HELIOSCAPE_FRAME_STAMP), nullptr);
    EXPECT_EQ(node->changeCount, 0);
    node->type = HELIOSCAPE_SHADER_ID;
    // A Helioscape node without a container is neither written nor marked.
    node->container.reset();
    Evaluate(4.0);
    EXPECT_EQ(node->changeCount, 0);
}

}  // namespace
}  // namespace helio::testing
