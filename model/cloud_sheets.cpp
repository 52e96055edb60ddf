/*
 * Draws two thin cloud sheets, a wind-stretched streak layer and a ripple layer below it, into the
 * upper half of the sky image. PrepareCloudSheets computes the sun, moon and ambient light once at
 * the streak altitude. It then builds at most two passes, each a SheetInputs with its own sheet
 * radius and cover. BlendCloudSheets runs each pass as a parallel loop over the rows. Each row
 * body walks the columns in blocks of kSheetLanes: block geometry, a patch mask, noise fields
 * shaping the density, and a lit blend for every live lane whose density is positive. The Noise
 * template argument chooses scalar or lane noise without changing the maths.
 */
#include "model/cloud_sheets.h"

#include <cmath>
#include <utility>

#include "model/atmosphere.h"
#include "model/render_quantities.h"
#include "model/row_order.h"
#include "model/vector_lanes.h"

namespace helio {
namespace {

// PrepareCloudSheets compares q.sunEl with this; at or below it in.sunLight keeps the value
// MakeSheetInputs gave it.
constexpr double kSunLitSheetElevation = -0.3;  // rad: below it the sun no longer lights them
constexpr double kSheetWindFactor = 2.0;        // the pattern drifts at twice the wind speed
constexpr uint32_t kSheetSeedStride = 131u;
constexpr uint32_t kSheetSeedOffset = 7u;
constexpr double kAmbientShare = 0.9;  // deliberate: the sheets pass 0.9 of the mean sky

// Streak sheet: lengths of its noise fields, m per unit of scale.
constexpr double kStreakWarpLength = 25000.0;
constexpr double kStreakFilamentAlong = 12000.0;
// Along the wind the filaments are about 11 times longer than across it (12000 / 1100), which
// stretches them into streaks.
constexpr double kStreakFilamentAcross = 1100.0;
constexpr double kStreakWarpShift = 9000.0;  // cross-wind shift of the filaments per unit warp
constexpr double kStreakPatchLength = 45000.0;
constexpr double kStreakDetailAlong = 6000.0;
constexpr double kStreakDetailAcross = 3000.0;
constexpr double kStreakDepth = 0.4;      // optical depth per unit density, straight up
constexpr double kStreakFade = 150000.0;  // m: distance fade toward the horizon
// Ripple sheet.
constexpr double kRipplePatchLength = 30000.0;
constexpr double kRippleWarpLength = 9000.0;
constexpr double kRippleWarpShift = 2500.0;  // along-wind shift of the crests per unit warp
// The phase in RippleRow grows by 2 pi for every 750 * s of u, so at scale 1 a 750 m step along
// the wind is one full crest cycle.
constexpr double kRippleWavelength = 750.0;  // crest spacing
constexpr double kRippleCellAlong = 160.0;
constexpr double kRippleCellAcross = 220.0;
constexpr double kRippleFineLength = 70.0;
constexpr double kRippleBroadLength = 1800.0;
constexpr double kRippleDepth = 0.8;
constexpr double kRippleFade = 120000.0;      // m
constexpr double kRipplePhaseShare = 0.6;     // deliberate: part of the light is scattered forward
constexpr double kRippleIsotropic = 0.03184;  // deliberate: about 0.4 / (4 pi), a diffuse floor

// How a thin sheet turns its density into light: optical depth per unit density straight
// up, distance fade, and the weight of the phase function and the diffuse floor of its lights.
struct ThinSheetLook {
    double depth;
    double fade;  // m
    double phaseShare;
    double floor;
};
// The streak sheet uses the phase function alone with no diffuse floor, so it is lit only toward
// the light directions.
constexpr ThinSheetLook kStreakLook{kStreakDepth, kStreakFade, 1.0, 0.0};
// The ripple sheet keeps 0.6 of the phase term and adds a constant floor, so it stays faintly lit
// when viewed away from the light.
constexpr ThinSheetLook kRippleLook{kRippleDepth, kRippleFade, kRipplePhaseShare, kRippleIsotropic};

// The direct light of one source scattered by a sheet with the given phase weight and floor.
inline void AddLight(Vec3& colour, const Vec3& light, const Vec3& lightDir, double dx, double dy,
                     double dz, double phaseShare, double floor) {
    // Sources with no positive component are skipped, for example the sun at or below -0.3 rad or
    // a moon that is off.
    if (!AnyPositive(light)) return;
    // The dot product of the view direction (dx, dy, dz) with the light direction; for unit
    // vectors this is the cosine SheetPhase expects.
    const double mu = dx * lightDir.x + dy * lightDir.y + dz * lightDir.z;
    colour += light * (phaseShare * SheetPhase(mu) + floor);
}

// Blends lane k of a block where the sheet has density w > 0: opacity 1 - exp(-depth w / mu),
// the ambient share plus the sun and the moon, faded with the distance.
HELIO_ALWAYS_INLINE void BlendThinSheetLane(const SheetInputs& in, const SheetRowFrame& f,
                                            const SheetBlock& g, int k, double w,
                                            const Vec3& ambient, const ThinSheetLook& look,
                                            float* pixels) {
    // Dividing by g.mu lengthens the path through the sheet toward the horizon: with depth 0.4 and
    // w = 1, mu = 1 gives alpha of about 0.33, and mu = 0.2 gives about 0.86.
    const double alpha = 1.0 - std::exp(-look.depth * w / g.mu[k]);
    Vec3 colour = ambient;
    // The vertical view component is the row's sinEl, shared by every lane, while x and z come
    // from each lane.
    AddLight(colour, in.sunLight, in.sunDir, g.dx[k], f.sinEl, g.dz[k], look.phaseShare,
             look.floor);
    AddLight(colour, in.moonLight, in.moonDir, g.dx[k], f.sinEl, g.dz[k], look.phaseShare,
             look.floor);
    // At a distance t equal to the fade length the opacity falls to e^-1 of its value, for example
    // about 0.37 of alpha for the streak sheet at 150 km.
    const double a = alpha * std::exp(-g.t[k] / look.fade);
    // Pixels are RGB triples, so lane k of the block lands at float offset (i0 + k) * 3. The sheet
    // colour gets weight a and the existing pixel 1 - a.
    BlendSheetPixel(pixels + static_cast<size_t>(g.i0 + k) * 3u, colour, in.exposure, a, 1.0 - a);
}

// Renders one image row of the streak sheet. Blocks are dropped early when the geometry fails, no
// lane lies in a patch, or no lane has a streak, so the later noise fields are computed only where
// they can show.
template <class Noise>
HELIO_ALWAYS_INLINE void StreakRow(const SheetInputs& in, int row) {
    constexpr int N = kSheetLanes;
    const double s = in.scale;
    const double c = in.cover;
    const int32_t seed = in.seed;
    const double warpLength = kStreakWarpLength * s;
    const double filamentAlong = kStreakFilamentAlong * s;
    const double filamentAcross = kStreakFilamentAcross * s;
    const double patchLength = kStreakPatchLength * s;
    const double detailAlong = kStreakDetailAlong * s;
    const double detailAcross = kStreakDetailAcross * s;
    // Each field scrolls through its own noise depth at its own rate, so the filaments and the
    // detail change faster than the warp and the patches.
    const float zWarp = in.evolution * 0.05f;
    const float zFilament = in.evolution * 0.1f;
    const float zPatch = in.evolution * 0.03f;
    const float zDetail = in.evolution * 0.1f;
    const Vec3 ambient = in.ambient * kAmbientShare;
    // For example, c = 0.5 gives 0.45 and c = 1 gives -0.1.
    const double patchThreshold = 1.0 - 1.1 * c;  // the patches cover more as c grows

    const SheetRowFrame f = MakeSheetRowFrame(in, row);
    // Start of this row in the interleaved RGB buffer, which is W pixels wide.
    float* pixels = in.image->pixels.data() + static_cast<size_t>(row) * in.W * 3u;
    for (int i0 = 0; i0 < in.W; i0 += N) {
        SheetBlock g;
        // A block without usable geometry is left untouched.
        if (!SheetBlockGeometry(in, f, i0, g)) continue;
        bool live[N];
        double coverage[N];
        // On success, coverage and live are filled for every lane of the block.
        if (!SheetBlockPatches<Noise>(g, patchLength, zPatch, SeedPlus(seed, 23u), patchThreshold,
                                      0.3, coverage, live)) {
            continue;
        }

        // Filaments along the wind, their cross-wind position warped.
        float warp[N];
        SheetBlockFbm<Noise>(g.u, warpLength, g.v, warpLength, zWarp, 3, seed, warp);
        double across[N];
        for (int k = 0; k < N; ++k) {
            // A warp of 0.5 leaves v unchanged; each unit of warp away from 0.5 moves the sample
            // by 9000 * s across the wind, so the filaments meander.
            across[k] = (static_cast<double>(warp[k]) - 0.5) * kStreakWarpShift * s + g.v[k];
        }
        float filament[N];
        SheetBlockFbm<Noise>(g.u, filamentAlong, across, filamentAcross, zFilament, 5,
                             SeedPlus(seed, 11u), filament);
        double streaks[N];
        bool any = false;
        for (int k = 0; k < N; ++k) {
            // Higher cover lowers the cut: with c = 0.5 a lane needs a filament value above 0.51
            // and saturates at 1 from about 0.80, a band 1 / 3.5 wide.
            streaks[k] = Clamp01((static_cast<double>(filament[k]) - 0.62 + 0.22 * c) * 3.5);
            // Lanes with no streak drop out here, so the detail and blend steps skip them.
            live[k] = live[k] && streaks[k] > 0.0;
            any = any || live[k];
        }
        // The detail noise is not computed when no lane survives.
        if (!any) continue;

        float detail[N];
        SheetBlockFbm<Noise>(g.u, detailAlong, g.v, detailAcross, zDetail, 3, SeedPlus(seed, 31u),
                             detail);

        for (int k = 0; k < N; ++k) {
            if (!live[k]) continue;
            // A detail value of 0 keeps 0.35 of the streak and a value of 1 gives 1.65 of it,
            // before the patch coverage scales the result.
            const double w =
                (1.3 * static_cast<double>(detail[k]) + 0.35) * streaks[k] * coverage[k];
            // The negated test also rejects NaN.
            if (!(w > 0.0)) continue;
            BlendThinSheetLane(in, f, g, k, w, ambient, kStreakLook, pixels);
        }
    }
}

// Renders one image row of the ripple sheet. It uses the same block skeleton as StreakRow, but the
// warp, cell, fine and broad fields are computed for every block that has patches. Each lane then
// combines them into crests across the wind that are broken into cells.
template <class Noise>
HELIO_ALWAYS_INLINE void RippleRow(const SheetInputs& in, int row) {
    constexpr int N = kSheetLanes;
    const double s = in.scale;
    const double c = in.cover;
    const int32_t seed = in.seed;
    const double patchLength = kRipplePatchLength * s;
    const double warpLength = kRippleWarpLength * s;
    const double wavelength = kRippleWavelength * s;
    const double cellAlong = kRippleCellAlong * s;
    const double cellAcross = kRippleCellAcross * s;
    const double fineLength = kRippleFineLength * s;
    const double broadLength = kRippleBroadLength * s;
    const float zPatch = in.evolution * 0.03f;
    const float zWarp = in.evolution * 0.05f;
    const float zCell = in.evolution * 0.2f;
    const float zFine = in.evolution * 0.3f;
    const float zBroad = in.evolution * 0.1f;
    const Vec3 ambient = in.ambient * kAmbientShare;
    // Cover widens the ripple patches more slowly than the streak patches: c = 0.5 gives 0.6 here
    // against 0.45 for the streak sheet.
    const double patchThreshold = 1.0 - 0.8 * c;

    const SheetRowFrame f = MakeSheetRowFrame(in, row);
    float* pixels = in.image->pixels.data() + static_cast<size_t>(row) * in.W * 3u;
    for (int i0 = 0; i0 < in.W; i0 += N) {
        SheetBlock g;
        if (!SheetBlockGeometry(in, f, i0, g)) continue;
        bool live[N];
        double coverage[N];
        if (!SheetBlockPatches<Noise>(g, patchLength, zPatch, SeedPlus(seed, 53u), patchThreshold,
                                      0.18, coverage, live)) {
            continue;
        }

        float warp[N], cell[N], fine[N], broad[N];
        SheetBlockFbm<Noise>(g.u, warpLength, g.v, warpLength, zWarp, 2, SeedPlus(seed, 61u), warp);
        SheetBlockWorleyF1<Noise>(g.u, cellAlong, g.v, cellAcross, zCell,
                                  static_cast<uint32_t>(seed) + 71u, cell);
        SheetBlockFbm<Noise>(g.u, fineLength, g.v, fineLength, zFine, 2, SeedPlus(seed, 79u), fine);
        SheetBlockFbm<Noise>(g.u, broadLength, g.v, broadLength, zBroad, 3, SeedPlus(seed, 83u),
                             broad);

        for (int k = 0; k < N; ++k) {
            if (!live[k]) continue;
            // Crests perpendicular to the wind, shifted along it by the warp.
            const double phase =
                ((static_cast<double>(warp[k]) - 0.5) * kRippleWarpShift * s + g.u[k]) * kTwoPi /
                wavelength;
            // This maps the sine into 0 .. 1: 1 on a crest and 0 in a trough.
            const double wave = 0.5 + 0.5 * std::sin(phase);
            // The crests scale density between 0.45 and 1. Because a Worley F1 value is the
            // distance to the nearest feature point, 1 - cell is largest near those points and
            // splits the crests into cells. The broad field modulates the result and the fine
            // field adds grain.
            const double r = (0.45 + 0.55 * wave) * (1.0 - static_cast<double>(cell[k])) *
                                 (0.5 + 0.9 * static_cast<double>(broad[k])) +
                             0.2 * static_cast<double>(fine[k]);
            // With c = 0, density starts at r = 0.62 and is full at 0.82; with c = 1 the band
            // moves down to 0.47 .. 0.67.
            const double w = Clamp01((r - 0.62 + 0.15 * c) * 5.0) * coverage[k];
            if (!(w > 0.0)) continue;
            BlendThinSheetLane(in, f, g, k, w, ambient, kRippleLook, pixels);
        }
    }
}

}  // namespace

double StreakSheetAltitude(double setting) {
    return setting > kStreakMinAltitude ? setting : kStreakMinAltitude;
}

double RippleSheetAltitude(double streakAltitude) {
    const double a = streakAltitude - kRippleBelowStreak;
    return a > kRippleMinAltitude ? a : kRippleMinAltitude;
}

double SheetPhase(double mu) {
    const double forward = 1.5625 - 1.5 * mu;  // 1 + g^2 - 2 g mu, g = 0.75
    const double backward = 1.04 + 0.4 * mu;   // g = -0.2
    // The numerators 0.4375 and 0.96 are 1 - g^2 for g = 0.75 and g = -0.2.
    return 0.75 * 0.4375 / (kHgFourPi * (forward * std::sqrt(forward))) +
           0.25 * 0.96 / (kHgFourPi * (backward * std::sqrt(backward)));
}

std::vector<CloudSheetPass> PrepareCloudSheets(const SkySettings& settings,
                                               const RenderQuantities& q, SkyImage& image) {
    std::vector<CloudSheetPass> passes;
    const bool streak = settings.streakSheetCover > 0.0;
    const bool ripple = settings.rippleSheetCover > 0.0;
    if (!streak && !ripple) return passes;

    // Lights at the streak altitude and the ambient serve both sheets.
    const double A = StreakSheetAltitude(settings.streakSheetAltitude);
    SheetInputs in =
        MakeSheetInputs(settings, q, image, kSheetWindFactor, kSheetSeedStride, kSheetSeedOffset);
    // The sun's light is computed only while it is above -0.3 rad.
    if (q.sunEl > kSunLitSheetElevation) {
        in.sunLight = LightAtSheetAltitude(A, q.haze, q.sun, kSunLightIntensity);
    }
    // The moon needs to be on and above kSheetMinLightElevation, and its light is tinted by
    // kMoonLightTint.
    if (q.moonOn && q.moonEl > kSheetMinLightElevation) {
        in.moonLight = Mul(LightAtSheetAltitude(A, q.haze, q.moon, q.moonLight), kMoonLightTint);
    }
    in.ambient = SheetAmbient(q.skyView);

    if (streak) {
        // When a ripple pass follows, the streak pass copies in so the shared lights stay in in
        // for the ripple. With no ripple pass, in is moved.
        SheetInputs pass = ripple ? in : std::move(in);
        pass.sheetRadius = kSheetGroundRadius + A;
        pass.cover = Clamp01(settings.streakSheetCover);
        passes.push_back({CloudSheetKind::kStreak, std::move(pass)});
    }
    if (ripple) {
        // For example, a streak sheet at 3000 m puts the ripple sheet at 2500 m, and one at 8000 m
        // puts it at 7500 m.
        in.sheetRadius = kSheetGroundRadius + RippleSheetAltitude(A);
        in.cover = Clamp01(settings.rippleSheetCover);
        // in is moved last, after its final use.
        passes.push_back({CloudSheetKind::kRipple, std::move(in)});
    }
    return passes;
}

HELIO_VECTOR_CLONES void StreakSheetRow(const SheetInputs& in, int row, SheetNoise noise) {
    if (noise == SheetNoise::kScalar) {
        StreakRow<ScalarSheetNoise>(in, row);
    } else {
        StreakRow<LaneSheetNoise>(in, row);
    }
}

HELIO_VECTOR_CLONES void RippleSheetRow(const SheetInputs& in, int row, SheetNoise noise) {
    if (noise == SheetNoise::kScalar) {
        RippleRow<ScalarSheetNoise>(in, row);
    } else {
        RippleRow<LaneSheetNoise>(in, row);
    }
}

void BlendCloudSheets(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
                      const ParallelForFn& parallelFor) {
    // The vector returned by PrepareCloudSheets lives for the whole loop, so the reference
    // captured in each lambda stays valid while parallelFor runs. The passes are launched streak
    // first, then ripple.
    for (const CloudSheetPass& pass : PrepareCloudSheets(settings, q, image)) {
        const SheetInputs& in = pass.inputs;
        // rowOf maps loop index i to an image row in 0 .. halfH - 1 and is captured by value.
        const SpreadRows rowOf(q.halfH);  // rows of patches and of bare sky spread out
        if (pass.kind == CloudSheetKind::kStreak) {
            // The noise argument keeps its default, kLanes.
            parallelFor(q.halfH, [&in, rowOf](int i) { StreakSheetRow(in, rowOf(i)); });
        } else {
            parallelFor(q.halfH, [&in, rowOf](int i) { RippleSheetRow(in, rowOf(i)); });
        }
    }
}

}  // namespace helio
