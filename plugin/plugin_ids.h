// The plug-in's ids and fixed names towards the host.
#pragma once

#include <cstdint>

namespace helio {

inline constexpr int32_t HELIOSCAPE_SHADER_ID = 1074648;
inline constexpr int32_t HELIOSCAPE_HOOK_ID = 1074649;
inline constexpr int32_t HELIOSCAPE_STRING_NAME = 10000;  // display name in the string table
inline constexpr int32_t kHookPriority = 1000;

inline constexpr const char* kFallbackName = "Helioscape";
inline constexpr const char* kStringNotFound =
    "StrNotFound";  // the host's text for a missing string
inline constexpr const char* kIconFile = "helioscape.tif";
inline constexpr const char* kDescriptionName = "Xhelioscape";
inline constexpr const char* kHookName = "Helioscape Animation";
inline constexpr const char* kVersion = "v1.2.0";
inline constexpr const char* kBanner = "Helioscape v1.2.0";

}  // namespace helio
