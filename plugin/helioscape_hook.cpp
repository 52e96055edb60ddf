/*
 * Writes the current frame into every sky shader whose sky moves with time, on each evaluation of
 * the document. OnSceneEvaluate turns the document time into a frame, then walks the shader trees
 * of each material and, through StampObjectTree, those of every object and its tags.
 * StampShaderTree recurses into nested shaders and writes the stamp only where it differs, marking
 * the shader and its owner changed. So the stamp changes once per frame for a moving sky and stays
 * put for a still one.
 */
#include "plugin/helioscape_hook.h"

#include <new>

#include "host/sdk/host_ops.h"
#include "plugin/hdr_export.h"
#include "plugin/plugin_ids.h"
#include "plugin/shader_parameters.h"

namespace helio {
namespace {

// Each parameter is read as a float with 0 as its default; the first one strictly above zero ends
// the search.
bool AnyAboveZero(const HostContainer* c, std::initializer_list<int32_t> ids) {
    for (int32_t id : ids) {
        if (ReadFloatParam(c, id, 0.0) > 0.0) return true;  // a NaN is not above 0
    }
    return false;
}

}  // namespace

bool SkyMovesWithTime(const HostContainer* c) {
    // Clouds count only when some cover and some motion rate are both above zero: cover 0.4 with
    // wind, evolution and lightning all 0 is still. Aurora activity alone is enough.
    const bool clouds =
        AnyAboveZero(c, {HELIOSCAPE_CLOUD_COVER, HELIOSCAPE_UPPER_COVER,
                         HELIOSCAPE_STREAK_SHEET_COVER, HELIOSCAPE_RIPPLE_SHEET_COVER,
                         HELIOSCAPE_THICK_SHEET_COVER, HELIOSCAPE_CELL_COVER}) &&
        AnyAboveZero(
            c, {HELIOSCAPE_WIND_STRENGTH, HELIOSCAPE_EVOLUTION_SPEED, HELIOSCAPE_LIGHTNING_RATE});
    return clouds || AnyAboveZero(c, {HELIOSCAPE_AURORA_ACTIVITY});
}

void StampShaderTree(HostNode* shader, HostNode* owner, int32_t frame) {
    for (HostNode* s = shader; s != nullptr; s = NextSiblingOf(s)) {
        HostContainer* c = GetNodeContainer(s);
        // Written only when the stamp differs, so evaluating the same frame again marks nothing
        // changed.
        if (GetNodeType(s) == HELIOSCAPE_SHADER_ID && c != nullptr && SkyMovesWithTime(c) &&
            ReadInt32Param(c, HELIOSCAPE_FRAME_STAMP, kNoFrameStamp) != frame) {
            WriteInt32Param(c, HELIOSCAPE_FRAME_STAMP, frame);
            MarkNodeChanged(s, DIRTYFLAGS_DATA);
            if (owner != nullptr) MarkNodeChanged(owner, DIRTYFLAGS_DATA);
        }
        // Every node's children are searched, other shaders' too, so a sky shader nested inside
        // another shader is found.
        StampShaderTree(FirstChildOf(s), owner, frame);
    }
}

void StampObjectTree(HostNode* object, int32_t frame) {
    for (HostNode* o = object; o != nullptr; o = NextSiblingOf(o)) {
        for (HostNode* tag = FirstTagOf(o); tag != nullptr; tag = NextSiblingOf(tag)) {
            // A tag's shaders name the tag as owner; the object's own shaders name the object.
            StampShaderTree(FirstShaderOf(tag), tag, frame);
        }
        StampShaderTree(FirstShaderOf(o), o, frame);
        StampObjectTree(FirstChildOf(o), frame);
    }
}

int32_t HelioscapeHook::OnSceneEvaluate(HostNode*, HostDocument* document, HostThread*, int32_t,
                                        int32_t) noexcept {
    if (document == nullptr) return EXECUTIONRESULT_OK;
    // The same frame rule the HDR export uses for its file names.
    const int32_t frame = FrameOfTime(GetDocumentTime(document), GetDocumentFps(document));
    for (HostNode* m = FirstMaterialOf(document); m != nullptr; m = NextSiblingOf(m)) {
        StampShaderTree(FirstShaderOf(m), m, frame);
    }
    StampObjectTree(FirstObjectOf(document), frame);
    return EXECUTIONRESULT_OK;
}

NodeData* AllocHook() {
    void* block = AllocClear(static_cast<int64_t>(sizeof(HelioscapeHook)));
    if (block == nullptr) return nullptr;
    // The hook is built in place in the host's zero-filled block; a null block gives null.
    return new (block) HelioscapeHook();
}

}  // namespace helio
