/*
 * Registers the sky shader, with its display name, icon and console banner, and then the animation
 * scene hook when the host starts the plug-in, and answers only the resource-init message.
 */
#include "plugin/plugin_main.h"

#include "host/sdk/c4d_main.h"
#include "host/sdk/host_ops.h"
#include "plugin/helioscape_hook.h"
#include "plugin/helioscape_shader.h"
#include "plugin/plugin_ids.h"

namespace helio {

bool RegisterSkyShader() {
    HostString name = LoadResourceString(HELIOSCAPE_STRING_NAME);
    // An empty string or the host's missing-string text falls back to the fixed name.
    if (StringLength(name) == 0 || StringCompare(name, ConstString(kStringNotFound)) == 0) {
        name = ConstString(kFallbackName);
    }
    const HostFilename icon =
        FilenameJoin(PluginResourceFolder(), FilenameFromString(ConstString(kIconFile)));
    RegisterIconFile(HELIOSCAPE_SHADER_ID, icon, 0, 0, -1, -1, 0);
    ConsoleWrite(ConstString(kBanner), TARGETAUDIENCE_ALL, WRITEMETA_DEFAULT);
    return RegisterShader(HELIOSCAPE_SHADER_ID, name, 0, AllocShader, ConstString(kDescriptionName),
                          0);
}

bool RegisterAnimationHook() {
    return RegisterSceneHook(HELIOSCAPE_HOOK_ID, ConstString(kHookName), 0, AllocHook,
                             kHookPriority, 0);
}

}  // namespace helio

bool OnPluginStart() {
    // The && stops at the first failure, so the hook is not registered when the shader
    // registration fails.
    return helio::RegisterSkyShader() && helio::RegisterAnimationHook();
}

// The process-wide objects of the plug-in end with the module's own unload-time destructors.
void OnPluginEnd() {}

bool OnPluginMessage(int32_t id, void* /*data*/) {
    // Every other message id returns false.
    if (id == PLUGINMSG_RESOURCE_INIT) return InitPluginResource();
    return false;
}
