// Start-up of the plug-in: registration of the sky shader and the animation scene hook and the
// console banner. OnPluginStart, OnPluginEnd and OnPluginMessage (host/sdk/c4d_main.h) are
// defined in plugin_main.cpp.
#pragma once

namespace helio {

// The display name from string 10000 ("Helioscape" when it is empty or "StrNotFound"), the
// icon, the banner, then the shader; the result is the shader registration's.
bool RegisterSkyShader();
bool RegisterAnimationHook();

}  // namespace helio
