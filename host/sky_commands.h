// The host program's main jobs with a sky shader: `export` presses the shader's export buttons
// for the current frame or a frame range, `render` prepares a render pass at a time and samples
// the shader's colour output over an equirectangular grid from many threads, as a host renderer
// does, and writes the result as Radiance HDR with a tone-mapped PNG preview.
#pragma once

#include <string>
#include <vector>

#include "host/host_context.h"

namespace standin {

// One NAME=VALUE setting: NAME is a description symbol (HELIOSCAPE_HOUR), the symbol without
// its prefix in any case (hour) or the id (1001).
struct ParameterSetting {
    std::string name;
    std::string value;
};

// Converts every setting to a value of the parameter's kind. Angles accept a "deg" suffix and
// lengths an "m" suffix; without one the value is in the stored unit (rad, cm). False with a
// message naming the parameter for an unknown name, a kind that holds no value or an
// unparsable value.
bool ResolveSettings(const HostDescription& description,
                     const std::vector<ParameterSetting>& settings,
                     std::vector<std::pair<int32_t, HostValue>>& values, std::string& error);

// NAME=VALUE lines; blank lines and lines starting with # are skipped.
bool ReadParameterFile(const std::string& path, std::vector<ParameterSetting>& settings,
                       std::string& error);

// The commands; arguments follow the command word. Exit codes as in host_cli.h.
int CommandExport(HostContext& host, const std::vector<std::string>& arguments, int threads);
int CommandRender(HostContext& host, const std::vector<std::string>& arguments, int threads);

// Reinhard tone mapping and the sRGB transfer curve, one 8-bit channel.
unsigned char ToneMapChannel(float linear);

}  // namespace standin
