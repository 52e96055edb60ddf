// The host program's main jobs with a sky shader: `export` presses the shader's export buttons
// for the current frame or a frame range, `render` prepares a render pass at a time and samples
// the shader's colour output over an equirectangular grid from many threads, as a host renderer
// does, and writes the result as Radiance HDR with a tone-mapped PNG preview.
#pragma once

#include <cstdint>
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

// NAME=VALUE lines of a regular file of at most 1 MiB; lines end at LF, CR LF or a lone CR. A #
// at the start of a line or after a space or tab begins a comment up to the line's end; a # inside
// a word (sky#2, /maps/#1.png) is part of the value. Blank lines are skipped. False with a message
// for a path that is not a regular file (a FIFO, a device, a folder) without waiting on it.
bool ReadParameterFile(const std::string& path, std::vector<ParameterSetting>& settings,
                       std::string& error);

// What an export is going to write, foreseen before its button is pressed, so that a range
// that cannot be written is refused before its first frame.
struct ExportPlan {
    bool range = false;
    int32_t first = 0;  // the frames in the order the export runs them: first <= last
    int32_t last = 0;
    bool swapped = false;  // the range was given with its last frame first
    int64_t frames = 1;
    int32_t width = 0;  // px; the sky image is width x width / 2
    uint64_t bytesPerFrameAtMost = 0;
};

// A range holding more frames than this gets a note before it starts: at 30 frames per second
// it is nearly an hour of film, and days of rendering even at the smallest resolution.
inline constexpr int64_t kManyFrames = 100000;

// The width in pixels the shader renders for a resolution code (0, 2, 3; any other: 2048).
int32_t SkyWidthOfResolution(int32_t code);
// The largest Radiance file the plug-in's encoder writes for a width x width / 2 image: the
// header (at most 128 bytes) and per scanline its 4-byte start and four run-length planes of
// width bytes each, a plane at worst all literal runs of 128 bytes behind one count byte.
uint64_t HdrFileBytesAtMost(int32_t width);
ExportPlan PlanFrame(int32_t frame, int32_t resolutionCode);
// first and last as the settings hold them; the export swaps them when last < first.
ExportPlan PlanRange(int32_t first, int32_t last, int32_t resolutionCode);
// The notes for a range before it starts: its ends swapped, its many frames (with whether ESC
// can cancel it). Without the program's prefix.
std::vector<std::string> ExportPlanNotes(const ExportPlan& plan, bool escapeCancels, bool german);
// The refusal when the plan's files may need more than freeBytes (an upper bound of the frames'
// bytes against the folder's free space); empty when they fit. Without the program's prefix.
std::string SpaceRefusal(const ExportPlan& plan, const std::string& folder, uint64_t freeBytes,
                         bool german);
// A byte count for reading: "812 bytes", "2.12 MB", "4.54 PB" (powers of 1000).
std::string ByteSizeText(uint64_t bytes, bool german);

// The commands; arguments follow the command word. Exit codes as in host_cli.h.
int CommandExport(HostContext& host, const std::vector<std::string>& arguments, int threads);
int CommandRender(HostContext& host, const std::vector<std::string>& arguments, int threads);

// Reinhard tone mapping and the sRGB transfer curve, one 8-bit channel.
unsigned char ToneMapChannel(float linear);

}  // namespace standin
