// The two readers of a finished sky image: bilinear sampling by texture coordinate and the
// Radiance HDR encoding (RGBE pixels, new-style run-length scanlines).
#pragma once

#include <cstdint>
#include <vector>

#include "model/sky_image.h"
#include "model/sky_settings.h"
#include "model/vec3.h"

namespace helio {

// Bilinear sample at (u, v): u wraps across the columns, v runs from the zenith (0) to the
// nadir (1) and is clamped. An unusable image is black.
Vec3 SampleSkyImage(const SkyImage& image, double u, double v);

// The bytes of a Radiance HDR file. False, with out untouched, when the image is unusable or
// its width is outside [8, 32767], the range of run-length scanlines.
bool EncodeHdr(const SkyImage& image, std::vector<uint8_t>& out);

// The same bytes, with the rows encoded in bands through parallelFor (must not be empty).
bool EncodeHdr(const SkyImage& image, std::vector<uint8_t>& out, const ParallelForFn& parallelFor);

// One pixel as RGBE bytes; channels that are not positive count as 0.
void FloatToRgbe(float r, float g, float b, uint8_t rgbe[4]);

// One plane of a scanline with the run-length scheme of the format's reference encoder.
void AppendRunLengthPlane(const uint8_t* data, int n, std::vector<uint8_t>& out);

}  // namespace helio
