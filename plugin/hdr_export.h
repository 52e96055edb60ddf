// Radiance HDR export of the sky shader: the current frame or a range of frames (stepping the
// document's time, ESC to cancel) written into a chosen folder as <name>_%04d.hdr, and the
// version label of the parameter panel.
#pragma once

#include <cstdint>

#include "host/sdk/host_api.h"
#include "host/sdk/host_types.h"

namespace helio {

inline constexpr const char* kVersionLabel = "Helioscape v1.2.0";
inline constexpr const char* kWebAddress = "https://helioscape.example.org/";
inline constexpr const char* kDefaultExportName = "Helioscape";

// Renders, encodes and writes one frame at seconds; true when the file is complete under its
// name (written and closed). On failure error holds the reason for the message box.
bool ExportHdrFrame(const HostContainer* container, int32_t frame, double seconds,
                    HostString& error);

// The current-frame button: the document's frame, a message box on failure.
void ExportCurrentFrame(HostNode* node);

// The range button: every frame from the first to the last export frame (either order), ESC
// polled before each; the document's time is restored whatever happens.
void ExportFrameRange(HostNode* node);

// "<name>_%04d.hdr" for frame.
HostString ExportFileName(const HostString& name, int32_t frame);

// The frame of a document time: floor(fps * numerator) / floor(denominator), truncated.
int32_t FrameOfTime(HostTime time, int32_t fps);

// Loads the node's description and sets the version label; false when it cannot be loaded.
bool BuildVersionDescription(HostNode* node, HostDescription* description, int32_t& flags);

}  // namespace helio
