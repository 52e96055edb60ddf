// Lightning flashes: the schedule that finds the strongest flash at a render time from the
// flash rate and the seed (half-second slots, strokes with decay, afterglow), the manual flash,
// and what the chosen flash lights: a glowing segment in the cloud record, the horizon glow of
// a distant flash, and the brightness of the channel drawn for a near one.
#pragma once

#include <cstdint>

#include "model/sky_settings.h"
#include "model/vec3.h"

namespace helio {

// The lightning hashes, shared by the flash schedule and the channel geometry: unsigned 32-bit
// arithmetic with wrap-around. A signed value enters as its two's-complement bit pattern.

// The 32-bit finaliser of MurmurHash3.
constexpr uint32_t fmix32(uint32_t x) {
    x ^= x >> 16;
    x *= 0x85EBCA6Bu;
    x ^= x >> 13;
    x *= 0xC2B2AE35u;
    x ^= x >> 16;
    return x;
}

// Hash of a value a under the salt k and the stream s.
constexpr uint32_t LightningHash(uint32_t a, uint32_t k, uint32_t s = 0) {
    return fmix32((a * 0x9E3779B1u) ^ (s + (a << 6) + (a >> 2) + 0x7F4A7C15u + k));
}

// The low 24 bits of x as a double in [0, 1).
constexpr double Frac24(uint32_t x) {
    return static_cast<double>(x & 0xFFFFFFu) / 16777216.0;
}

constexpr double LightningUniform(uint32_t a, uint32_t k) {
    return Frac24(LightningHash(a, k, 0));
}

// One flash as seen at a render time.
struct LightningFlash {
    double intensity = 0.0;    // 0..1, the first stroke peaks at 1; 0 = no flash
    double azimuth = 0.0;      // rad, clockwise from north
    double distance = 8000.0;  // horizontal distance from the observer, m
    uint32_t seed = 0;         // hash of the flash, seeds the channel's shape
    int32_t type = 1;          // 1 cloud to ground, 2 horizontal in the cloud base, 3 distant
};

// The strongest flash visible at `time` (s) among the four half-second slots that can still
// show one, for `rate` flashes per minute and the render seed; requestedType 1, 2 or 3 fixes
// the type, anything else mixes them 30 / 55 / 15 %. A pure function; allocates nothing. A
// rate that is not above 0, and a time that is not finite or lies 2^50 s or more from 0
// (where half-second slots no longer resolve in double precision), give the no-flash record.
LightningFlash LightningFlashAt(double time, double rate, double seed, int32_t requestedType);

// The low 32 bits of trunc(seed * 7919) as a 64-bit integer: the flash schedule's stream.
// Values beyond the 64-bit range keep the same rule modulo 2^32; NaN and infinities give 0.
uint32_t LightningSeedStream(double seed);

// The glowing segment of a flash (m, observer frame: x east, y height above the ground,
// z north): type 1 from 1200 m above the cloud base cb down to the ground, type 2 a horizontal
// channel 4 to 12 km long 150 to 950 m above the base, type 3 leaning up and sideways from
// 1000 m to 5000 m above the base.
void LightningSegment(const LightningFlash& flash, double cloudBase, Vec3& start, Vec3& end);

// What the frame's flash lights, as the cloud stage hands it on.
struct FrameLightning {
    bool lit = false;       // false: the bolt fields stay 0, no horizon glow, no channel
    LightningFlash flash;   // scheduled, or the manual flash when that is stronger
    double strength = 0.0;  // flash intensity x max(0, lightningIntensity)
    Vec3 boltStart;         // m, the segment in the cloud record (written rounded to float)
    Vec3 boltEnd;
    double boltGlow = 0.0;             // strength / exposure, x3 (types 1, 2) or x4 (type 3)
    double boltRadius = 0.0;           // m
    double horizonGlowStrength = 0.0;  // distant flashes only
    double horizonGlowAzimuth = 0.0;   // rad
    bool channel = false;              // types 1 and 2 with boltsEnabled: a drawn channel
    double channelBrightness = 0.0;    // I0 of the channel's main polyline
};

// The lightning step of the cloud stage: the scheduled flash at settings.time, replaced by the
// manual flash when that is stronger, and what it lights under a cloud base cb (m), for the
// clamped storm amount and the image exposure. A flash whose segment, glow, horizon glow or
// channel brightness would not be finite (in single precision for the record's fields) lights
// nothing.
FrameLightning ChooseFrameLightning(const SkySettings& settings, double cloudBase, double storm,
                                    double exposure);

// Writes boltStart, boltEnd, boltGlow and boltRadius of the cloud record, rounded to float;
// leaves them untouched when nothing is lit.
void StoreBoltFields(const FrameLightning& lightning, HSCloudParams& P);

}  // namespace helio
