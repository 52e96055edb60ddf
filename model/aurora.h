// Aurora (stage 8): an auroral oval around the geomagnetic north pole whose place, width and
// brightness follow the activity index Kp, ray-marched through a shell 90 to 450 km above the
// ground into a buffer of half the sky's resolution, blurred, and added to the sky rows dimmed
// by the atmosphere.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "model/sky_image.h"
#include "model/sky_settings.h"
#include "model/vec3.h"

namespace helio {

struct RenderQuantities;

// Geomagnetic north pole: 80.79 N, 72.76 W.
inline constexpr double kGeomagneticPoleLatitude = 1.410051502686219;     // rad
inline constexpr double kGeomagneticPoleLongitude = -1.2699015637510742;  // rad
inline constexpr double kMetresPerDegree = 111000.0;  // ground distance per degree of latitude

// The emitting shell and the observer, m from the planet centre.
inline constexpr double kAuroraGroundRadius = 6360000.0;
inline constexpr double kAuroraObserverRadius = 6360050.0;  // 50 m above the ground
inline constexpr double kAuroraShellInner = 6450000.0;      // 90 km above the ground
inline constexpr double kAuroraShellOuter = 6810000.0;      // 450 km above the ground
inline constexpr int kAuroraSteps = 128;                    // march steps per buffer texel

// One curtain arc inside the main oval.
struct AuroraArc {
    double position;  // centre line as a fraction of the oval width poleward of its edge
    double weight;    // brightness
    double width;     // m
};
inline constexpr int kAuroraArcCount = 3;
inline constexpr AuroraArc AuroraArcs[kAuroraArcCount] = {
    {0.12, 1.0, 2500.0},
    {0.42, 0.55, 3500.0},
    {0.72, 0.35, 4500.0},
};

// Counts of a march, for the benchmarks: every step, and the steps that evaluated at least
// one noise.
struct AuroraMarchCounts {
    std::atomic<uint64_t> steps{0};
    std::atomic<uint64_t> noiseSteps{0};
};

// The instruction sets the lane march is compiled for: the one the loader picks for this CPU
// (what renders use), or one of them in particular, for tests that compare them all.
enum class AuroraLaneTarget { kLoaderChoice, kAvx512, kAvx2, kBaseline };

// Whether this build and CPU run the lane march compiled for the target.
bool AuroraLaneTargetAvailable(AuroraLaneTarget target);

// Which of the march's shortcuts are on. Each gives the same image, bit for bit, as the march
// written step by step (all off), which the tests keep for comparison.
struct AuroraMarchOptions {
    // The arcs' position noises and the noise coordinates that depend on the phase alone:
    // once per render, not per step.
    bool valuesPerRender = true;
    // Steps too far from the oval for any arc to reach them, even after the largest domain
    // warp and wave, skip the warp, the wave and the arcs.
    bool skipFarSteps = true;
    // After the poleward part of the warp, steps that the wave cannot bring near an arc skip
    // the rest of the warp, the wave and the arcs.
    bool skipWarpedFarSteps = true;
    // Texels whose ray cannot reach the oval, the high region or an arc anywhere along the
    // shell are left 0 without a step.
    bool skipFarTexels = true;
    // The steps of several texels gathered by the noises they need and run through the noise
    // in vector lanes; with every shortcut above, whatever their flags.
    bool lanes = true;
    AuroraLaneTarget laneTarget = AuroraLaneTarget::kLoaderChoice;  // must be available
};

// The noise coordinates of the march that depend on the phase phi alone, as floats.
struct AuroraPhaseCoords {
    float glow = 0.0f;      // 0.01 phi, the high glow's second coordinate
    float band = 0.0f;      // 0.08 phi, the green band's third
    float warp = 0.0f;      // 0.035 phi, the domain warp's third
    float wave = 0.0f;      // 0.35 phi, the wave's third
    float arc = 0.0f;       // 0.03 phi, the arcs' brightness, second
    float fold = 0.0f;      // 0.05 phi, the arcs' fold, second
    float rays = 0.0f;      // 0.9 phi, the large rays, second
    float fineRays = 0.0f;  // 1.6 phi, the fine rays, second
};

// The sine and cosine of the azimuth of a buffer column.
struct ColumnSinCos {
    double sin;
    double cos;
};

// The per-image constants of the stage, computed once before the first pass and only read by
// the row bodies.
struct AuroraFrame {
    double kp = 0.0;                   // activity index, at most 9
    double geomagneticLatitude = 0.0;  // degrees, negative in the south
    double cosBearing = 1.0;           // bearing from the observer toward the oval, clockwise
    double sinBearing = 0.0;           //   from north toward east
    double ovalEdge = 0.0;             // m poleward to the main oval's equatorward edge (d1)
    double ovalWidth = 0.0;            // m, main oval (w1)
    double highEdge = 0.0;             // m poleward to the high red region's edge (d2)
    double highWidth = 0.0;            // m, high red region (w2)
    double moderateWeight = 0.0;       // s1: 0 up to Kp 3, 1 from Kp 8
    double strongWeight = 0.0;         // s2: 0 up to Kp 4.5, 1 from Kp 8.5
    double fieldTilt = 0.0;            // horizontal shift per metre of height of a field line
    float phase = 0.0f;                // animation phase, time * speed
    int32_t noiseSeed = 5;             // S, from the render seed
    double gain = 0.0;                 // overall brightness factor
    double observerRadius = kAuroraObserverRadius;  // m
    Vec3 green{0.12, 1.0, 0.34};                    // 557.7 nm oxygen line
    Vec3 red{1.0, 0.04, 0.42};                      // 630.0 nm oxygen line
    Vec3 violet{0.55, 0.12, 1.0};                   // nitrogen bands

    // Derived once per render from the fields above: each arc's centre line poleward of the
    // oval edge, (c_k + 0.12 (n_k - 0.5)) w1, with its position noise n_k; and the noise
    // coordinates that depend on the phase alone.
    double arcCentre[kAuroraArcCount] = {0.0, 0.0, 0.0};
    AuroraPhaseCoords phaseCoords;

    // Set by the stage for its passes: the azimuth of each column of its buffer, computed once
    // instead of in every row; without them a row computes its own.
    const ColumnSinCos* columns = nullptr;

    AuroraMarchOptions march;
    AuroraMarchCounts* counts = nullptr;  // when set, the march counts its steps
};

// The frame of the settings. The gate (activity above 0) is the caller's.
AuroraFrame MakeAuroraFrame(const SkySettings& settings);

// An allocator whose vectors leave new floats uninitialised: the stage's passes write every
// texel before they read it, so a fill on allocation would only be overwritten.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using AuroraTexels = std::vector<float, UninitializedAllocator<float>>;

// A buffer of the stage: RGB floats, row-major, row 0 at the zenith, the last row at the
// horizon (upper hemisphere only). It points into the storage of AuroraBuffers.
struct AuroraBuffer {
    int32_t width = 0;   // aw
    int32_t height = 0;  // ah
    float* texels = nullptr;

    size_t Size() const { return static_cast<size_t>(width) * static_cast<size_t>(height) * 3; }
    float* Row(int a) { return texels + static_cast<size_t>(a) * width * 3; }
    const float* Row(int a) const { return texels + static_cast<size_t>(a) * width * 3; }
};

// The stage's two buffers, the aurora buffer and the horizontally filtered copy, in one
// allocation (which an allocator can hand out again whole for the next render).
struct AuroraBuffers {
    AuroraTexels storage;
    AuroraBuffer buffer;
    AuroraBuffer second;

    AuroraBuffers() = default;
    AuroraBuffers(AuroraBuffers&&) = default;  // the storage keeps its heap block
    AuroraBuffers& operator=(AuroraBuffers&&) = default;
    AuroraBuffers(const AuroraBuffers&) = delete;
    AuroraBuffers& operator=(const AuroraBuffers&) = delete;
};

// The buffers for a sky image of W x H, each max(64, W/2) x max(16, H/4), zero-filled; without
// zeroFill their texels are left for the caller to fill.
AuroraBuffers MakeAuroraBuffers(int32_t imageWidth, int32_t imageHeight, bool zeroFill = true);

// The jitter of the step positions of texel (column i, row a), in [0, 1) in steps of 2^-24.
double AuroraJitter(int i, int a);

// Distances from the observer along a ray of elevation sine sinEl to the shell's inner and
// outer spheres.
void AuroraShellDistances(double sinEl, double& t0, double& t1);

// A rough estimate of the cost of marching each row of an aw x ah buffer, from a sample of its
// texels and steps, to hand out the costliest rows first; the march does not depend on it.
std::vector<double> AuroraRowCosts(const AuroraFrame& frame, const SkyProjection& projection,
                                   int aw, int ah);

// Pass 1: marches every texel of buffer row a.
void RenderAuroraRow(const AuroraFrame& frame, const SkyProjection& projection,
                     AuroraBuffer& buffer, int a);
// Pass 2: the 1-2-1 filter along row a, columns wrapping, from buffer into second.
void BlurAuroraRowH(const AuroraBuffer& buffer, AuroraBuffer& second, int a);
// Pass 3: the 1-2-1 filter across rows at row a, rows clamped, from second into buffer.
void BlurAuroraRowV(const AuroraBuffer& second, AuroraBuffer& buffer, int a);
// Pass 4: adds the bilinearly upsampled buffer to image row a (upper hemisphere), dimmed by the
// transmittance to space and scaled by exposure and gain.
void AddAuroraRow(const AuroraBuffer& buffer, const AuroraFrame& frame, double exposure,
                  double haze, const SkyProjection& projection, SkyImage& image, int a);

// Stage 8: adds the aurora of the settings to the sky rows of the image; nothing at all when
// auroraActivity is not above 0 or the observer's place is not finite.
void AddAurora(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
               const ParallelForFn& parallelFor);
// The same with the march's shortcuts chosen and, when counts is set, its steps counted.
void AddAurora(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
               const ParallelForFn& parallelFor, const AuroraMarchOptions& march,
               AuroraMarchCounts* counts = nullptr);

}  // namespace helio
