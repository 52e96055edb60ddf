#include "model/lightning.h"

#include <cmath>
#include <limits>

#include "model/clouds/cloud_params.h"
#include "model/sky_image.h"

namespace helio {
namespace {

// The schedule.
constexpr double kSlotLength = 0.5;          // s; each slot holds at most one flash
constexpr double kVisibleTime = 1.4;         // s a flash stays visible after its start
constexpr int kSlotsExamined = 4;            // the slots that can still show a flash
constexpr double kMaxScheduleTime = 0x1p50;  // s; beyond it slots no longer resolve
constexpr uint32_t kSlotSalt = 17;
constexpr double kSeedStreamFactor = 7919.0;  // deliberate: a prime spreads integer seeds
constexpr double kTypeOneShare = 0.3;         // types 1 : 2 : 3 = 30 : 55 : 15 %
constexpr double kTypeTwoShareEnd = 0.85;
constexpr double kStrokeDecay = 0.035;            // s, types 1 and 3
constexpr double kHorizontalStrokeDecay = 0.06;   // s, type 2
constexpr double kStrokeGap = 0.06;               // s, the least time between strokes
constexpr double kStrokeGapSpread = 0.12;         // s, types 1 and 2
constexpr double kDistantStrokeGapSpread = 0.25;  // s, type 3
constexpr double kAfterglow = 0.12;               // deliberate: faint light between strokes
constexpr double kAfterglowDecay = 4.0;           // 1/s
constexpr double kNearDistance = 3000.0;          // m, types 1 and 2: 3 to 20 km
constexpr double kNearDistanceSpread = 17000.0;   // m
constexpr double kFarDistance = 40000.0;          // m, type 3: 40 to 150 km
constexpr double kFarDistanceSpread = 110000.0;   // m

// Salts of the slot hash f.
constexpr uint32_t kStartSalt = 1;
constexpr uint32_t kStrokesSalt = 2;
constexpr uint32_t kAzimuthSalt = 3;
constexpr uint32_t kDistanceSalt = 4;
constexpr uint32_t kTypeSalt = 5;
constexpr uint32_t kGapSalt = 10;     // + stroke
constexpr uint32_t kWeightSalt = 40;  // + stroke

// The manual flash.
constexpr double kManualMinDistance = 500.0;  // m
constexpr uint32_t kManualSeed = 12345;

// What a flash lights.
constexpr double kMinStrength = 1e-4;
constexpr uint32_t kSegmentSalt = 77;
constexpr double kMinExposure = 1e-12;
constexpr double kNearGlowGain = 3.0;                 // deliberate, types 1 and 2
constexpr double kDistantGlowGain = 4.0;              // deliberate, type 3
constexpr double kGroundStrokeRadius = 900.0;         // m, type 1
constexpr double kHorizontalStrokeRadius = 1200.0;    // m, type 2
constexpr double kStormRadiusGrowth = 600.0;          // m at full storm
constexpr double kDistantRadius = 6000.0;             // m, type 3
constexpr double kGroundChannelGain = 6.0;            // deliberate, type 1
constexpr double kHorizontalChannelGain = 4.0;        // deliberate, type 2
constexpr double kChannelReferenceDistance = 8000.0;  // m: the gain holds at this distance
constexpr double kChannelNearestDistance = 1500.0;    // m: nearer flashes are no brighter
constexpr double kChannelExtinctionLength = 40000.0;  // m of air

// Segment end points, m.
constexpr double kGroundStrokeTop = 1200.0;       // above the cloud base
constexpr double kGroundStrokeSpread = 1500.0;    // sideways at the top and along the ground
constexpr double kGroundStrokeSideways = 2500.0;  // sideways at the ground
constexpr double kHorizontalMinLength = 4000.0;
constexpr double kHorizontalLengthSpread = 8000.0;
constexpr double kHorizontalStartHeight = 450.0;  // above the base, + up to 500
constexpr double kHorizontalStartSpread = 500.0;
constexpr double kHorizontalEndHeight = 150.0;  // above the base, + up to 400
constexpr double kHorizontalEndSpread = 400.0;
constexpr double kDistantBottom = 1000.0;  // above the base
constexpr double kDistantTop = 5000.0;     // above the base
constexpr double kDistantSideways = 3000.0;

int32_t SlotType(uint32_t f, int32_t requestedType) {
    if (requestedType >= 1 && requestedType <= 3) return requestedType;
    const double u = LightningUniform(f, kTypeSalt);
    if (u < kTypeOneShare) return 1;
    return u < kTypeTwoShareEnd ? 2 : 3;
}

// Brightness of a slot's flash at `age` s after its start: the strongest of its decaying
// strokes, never below the afterglow.
double FlashValue(uint32_t f, int32_t type, double age) {
    const int strokes = type == 3 ? 2 + static_cast<int>(4.0 * LightningUniform(f, kStrokesSalt))
                                  : 1 + static_cast<int>(3.0 * LightningUniform(f, kStrokesSalt));
    const double tau = type == 2 ? kHorizontalStrokeDecay : kStrokeDecay;
    const double gapSpread = type == 3 ? kDistantStrokeGapSpread : kStrokeGapSpread;
    double offset = 0.0;
    double best = 0.0;
    for (int j = 0; j < strokes; ++j) {
        const uint32_t stroke = static_cast<uint32_t>(j);
        const double w = j == 0 ? 1.0 : 0.5 + 0.5 * LightningUniform(f, kWeightSalt + stroke);
        if (age >= offset) {
            const double v = w * std::exp(-(age - offset) / tau);
            if (v > best) best = v;
        }
        offset = offset + kStrokeGap + LightningUniform(f, kGapSalt + stroke) * gapSpread;
    }
    const double afterglow = kAfterglow * std::exp(-kAfterglowDecay * age);
    return afterglow > best ? afterglow : best;
}

// Whether v converts to a finite float (so the conversion is also defined).
bool FitsFloat(double v) {
    return std::fabs(v) <= static_cast<double>(std::numeric_limits<float>::max());
}

bool FitsFloat(const Vec3& v) {
    return FitsFloat(v.x) && FitsFloat(v.y) && FitsFloat(v.z);
}

void Store(float out[3], const Vec3& v) {
    out[0] = static_cast<float>(v.x);
    out[1] = static_cast<float>(v.y);
    out[2] = static_cast<float>(v.z);
}

}  // namespace

uint32_t LightningSeedStream(double seed) {
    const double x = std::trunc(seed * kSeedStreamFactor);
    if (!std::isfinite(x)) return 0;
    // x modulo 2^32 is exact in double and equals the low 32 bits of its 64-bit two's
    // complement wherever that exists.
    double r = std::fmod(x, 0x1p32);
    if (r < 0.0) r += 0x1p32;
    return static_cast<uint32_t>(r);
}

LightningFlash LightningFlashAt(double time, double rate, double seed, int32_t requestedType) {
    LightningFlash record;
    if (!(rate > 0.0)) return record;
    if (!(std::fabs(time) < kMaxScheduleTime)) return record;
    const double chance = rate / 60.0 * kSlotLength;
    const double p = chance < 1.0 ? chance : 1.0;
    const uint32_t s = LightningSeedStream(seed);
    const int64_t e = static_cast<int64_t>(std::floor(time / kSlotLength));
    for (int64_t i = e - (kSlotsExamined - 1); i <= e; ++i) {
        const uint32_t f =
            LightningHash(static_cast<uint32_t>(static_cast<uint64_t>(i)), kSlotSalt, s);
        if (!(Frac24(f) < p)) continue;
        const int32_t type = SlotType(f, requestedType);
        const double start =
            kSlotLength * static_cast<double>(i) + kSlotLength * LightningUniform(f, kStartSalt);
        const double age = time - start;
        if (age < 0.0 || age > kVisibleTime) continue;
        const double value = FlashValue(f, type, age);
        if (value > record.intensity) {  // an equal later flash does not replace an earlier one
            record.intensity = value;
            record.azimuth = kTwoPi * LightningUniform(f, kAzimuthSalt);
            const double u = LightningUniform(f, kDistanceSalt);
            record.distance = type == 3 ? kFarDistance + kFarDistanceSpread * u
                                        : kNearDistance + kNearDistanceSpread * u;
            record.seed = f;
            record.type = type;
        }
    }
    return record;
}

void LightningSegment(const LightningFlash& flash, double cb, Vec3& start, Vec3& end) {
    const double d = flash.distance;
    const double A = flash.azimuth;
    const Vec3 forward{std::sin(A), 0.0, std::cos(A)};
    const Vec3 sideways{std::cos(A), 0.0, -std::sin(A)};
    const uint32_t g = LightningHash(flash.seed, kSegmentSalt, 0);
    switch (flash.type) {
        case 1: {
            const double a1 = (Frac24(g) - 0.5) * kGroundStrokeSpread;
            const double a2 = (LightningUniform(g, 2) - 0.5) * kGroundStrokeSpread;
            const double a3 = (LightningUniform(g, 1) - 0.5) * kGroundStrokeSideways;
            start = forward * d + sideways * a1;
            start.y = cb + kGroundStrokeTop;
            end = forward * (d + a2) + sideways * a3;
            end.y = 0.0;
            break;
        }
        case 2: {
            const double length = kHorizontalMinLength + kHorizontalLengthSpread * Frac24(g);
            const double b = kTwoPi * LightningUniform(g, 1);
            const Vec3 half = Vec3{std::cos(b), 0.0, std::sin(b)} * (length / 2.0);
            start = forward * d - half;
            start.y = cb + kHorizontalStartHeight + kHorizontalStartSpread * LightningUniform(g, 2);
            end = forward * d + half;
            end.y = cb + kHorizontalEndHeight + kHorizontalEndSpread * LightningUniform(g, 3);
            break;
        }
        default: {
            start = forward * d;
            start.y = cb + kDistantBottom;
            end = forward * d + sideways * kDistantSideways;
            end.y = cb + kDistantTop;
            break;
        }
    }
}

FrameLightning ChooseFrameLightning(const SkySettings& settings, double cloudBase, double storm,
                                    double exposure) {
    FrameLightning out;
    LightningFlash flash = LightningFlashAt(settings.time, settings.lightningRate, settings.seed,
                                            settings.lightningType);
    // The manual flash: the unclamped setting against the scheduled intensity.
    if (settings.flashIntensity > flash.intensity) {
        flash.intensity = settings.flashIntensity < 1.0 ? settings.flashIntensity : 1.0;
        flash.azimuth = settings.flashAzimuth;
        flash.distance = settings.flashDistance > kManualMinDistance ? settings.flashDistance
                                                                     : kManualMinDistance;
        flash.seed = kManualSeed;
        flash.type =
            settings.lightningType >= 1 && settings.lightningType <= 3 ? settings.lightningType : 1;
    }
    out.flash = flash;
    const double gain = settings.lightningIntensity > 0.0 ? settings.lightningIntensity : 0.0;
    const double S = flash.intensity * gain;
    out.strength = S;
    if (!(S > kMinStrength)) return out;

    Vec3 start, end;
    LightningSegment(flash, cloudBase, start, end);
    const bool distant = flash.type == 3;
    const double glow = (distant ? kDistantGlowGain : kNearGlowGain) * S /
                        (exposure > kMinExposure ? exposure : kMinExposure);
    double radius = kDistantRadius;
    if (flash.type == 1) radius = kGroundStrokeRadius + kStormRadiusGrowth * storm;
    if (flash.type == 2) radius = kHorizontalStrokeRadius + kStormRadiusGrowth * storm;
    const bool channel = settings.boltsEnabled && !distant;
    double brightness = 0.0;
    if (channel) {
        const double d = flash.distance;
        brightness = (flash.type == 2 ? kHorizontalChannelGain : kGroundChannelGain) * S *
                     kChannelReferenceDistance /
                     (d > kChannelNearestDistance ? d : kChannelNearestDistance) *
                     std::exp(-d / kChannelExtinctionLength);
    }
    // A segment or a gain that overflows or is undefined (a NaN or infinite azimuth or
    // distance, a cloud base near the float range) lights nothing rather than a NaN sky.
    if (!FitsFloat(start) || !FitsFloat(end) || !FitsFloat(glow) || !FitsFloat(radius) ||
        !std::isfinite(brightness) || (distant && !std::isfinite(flash.azimuth))) {
        return out;
    }

    out.lit = true;
    out.boltStart = start;
    out.boltEnd = end;
    out.boltGlow = glow;
    out.boltRadius = radius;
    if (distant) {
        out.horizonGlowStrength = S;
        out.horizonGlowAzimuth = flash.azimuth;
    }
    out.channel = channel;
    out.channelBrightness = brightness;
    return out;
}

void StoreBoltFields(const FrameLightning& lightning, HSCloudParams& P) {
    if (!lightning.lit) return;
    Store(P.boltStart, lightning.boltStart);
    Store(P.boltEnd, lightning.boltEnd);
    P.boltGlow = static_cast<float>(lightning.boltGlow);
    P.boltRadius = static_cast<float>(lightning.boltRadius);
}

}  // namespace helio
