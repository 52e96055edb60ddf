/*
 * Renders the thick cloud sheet one row at a time. PrepareThickSheet works out the cover, the
 * lighting and the optical-depth scale once per render. ThickRow walks a row in blocks of
 * kSheetLanes columns: it skips blocks that have no geometry or no live patch, builds an optical
 * depth from two noise fields, and hands it to ShadeThickSheet for colour and opacity before
 * blending. BlendThickSheet runs the preparation before its parallel row loop, and through q it
 * also passes the sun's depth in the sheet to the volumetric clouds.
 */
#include "model/thick_sheet.h"

#include <cmath>
#include <utility>

#include "model/atmosphere.h"
#include "model/render_quantities.h"
#include "model/row_order.h"
#include "model/vector_lanes.h"

namespace helio {
namespace {

// The sun still lights the sheet a little below the horizon, and the afterglow depends on that
// light.
constexpr double kSunLitElevation = -0.2;  // rad: below it the sun no longer lights the sheet
constexpr double kWindFactor = 1.5;        // the pattern drifts at 1.5 times the wind speed
constexpr uint32_t kSeedStride = 197u;
constexpr uint32_t kSeedOffset = 13u;
constexpr double kMinSlope = 0.03;          // a light's path through the sheet at most 1/0.03 long
constexpr double kSunDepthCoverGain = 1.4;  // cover at which the sun's path is fully covered
constexpr double kSunDepthFadeElevation = 0.07;  // rad: the dimming fades out below it
constexpr double kAfterglowStart = 0.01;         // sunDir.y where the afterglow begins
// With the start and a negative width, the afterglow ramp runs from 0 at sunDir.y = 0.01 to full
// at -0.01, so sunDir.y = 0 gives Smoothstep(0.5) = 0.5.
constexpr double kAfterglowWidth = -0.02;        // full at sunDir.y = -0.01

// Lengths of the noise fields, m per unit of scale.
constexpr double kPatchLength = 60000.0;
constexpr double kBodyLength = 12000.0;
constexpr double kTextureAlong = 20000.0;
constexpr double kTextureAcross = 2500.0;
constexpr double kFade = 200000.0;  // m: distance fade toward the horizon

// Deliberate shading constants of the sheet.
constexpr double kAmbientShare = 0.75;      // share of the mean sky the sheet passes on
constexpr double kDirectExtinction = 0.6;   // unscattered light falls as exp(-0.6 J)
constexpr double kDiffuseAsymmetry = 0.75;  // diffuse transmission 1 / (1 + 0.75 * 0.15 J)
constexpr double kDiffuseExtinction = 0.15;
constexpr double kAfterglowOpacity = 3.0;  // the afterglow saturates as 1 - exp(-3 J)
constexpr double kAfterglowGain = 0.3;

template <class Noise>
HELIO_ALWAYS_INLINE void ThickRow(const ThickSheetInputs& tin, int row) {
    constexpr int N = kSheetLanes;
    const SheetInputs& in = tin.sheet;
    const double s = in.scale;
    const double c = in.cover;
    const int32_t seed = in.seed;
    const double patchLength = kPatchLength * s;
    const double bodyLength = kBodyLength * s;
    const double textureAlong = kTextureAlong * s;
    const double textureAcross = kTextureAcross * s;
    // The three fields evolve at different rates, so patches change slowest and texture fastest.
    const float zPatch = in.evolution * 0.02f;
    const float zBody = in.evolution * 0.04f;
    const float zTexture = in.evolution * 0.05f;
    // Cover widens the patches: c = 0.5 gives a threshold of 0.3, and c = 1 gives -0.4.
    const double patchThreshold = 1.0 - 1.4 * c;

    const SheetRowFrame f = MakeSheetRowFrame(in, row);
    // Rows are W pixels of three floats each.
    float* pixels = in.image->pixels.data() + static_cast<size_t>(row) * in.W * 3u;
    for (int i0 = 0; i0 < in.W; i0 += N) {
        SheetBlock g;
        if (!SheetBlockGeometry(in, f, i0, g)) continue;
        // Patches first: a pixel outside them costs only these three octaves. Dividing by
        // 0.25 is the exact multiplication by 4.
        bool live[N];
        double m[N];
        if (!SheetBlockPatches<Noise>(g, patchLength, zPatch, seed, patchThreshold, 0.25, m,
                                      live)) {
            continue;
        }

        float body[N], texture[N];
        // The body and texture fields use their own seed offsets, so neither repeats the patch
        // field; the texture is stretched along u, 20 km against 2.5 km across.
        SheetBlockFbm<Noise>(g.u, bodyLength, g.v, bodyLength, zBody, 5, SeedPlus(seed, 5u), body);
        SheetBlockFbm<Noise>(g.u, textureAlong, g.v, textureAcross, zTexture, 3, SeedPlus(seed, 9u),
                             texture);

        for (int k = 0; k < N; ++k) {
            if (!live[k]) continue;
            // At body = texture = 0.5 this gives 0.9 m; m is the patch weight, so the depth fades
            // out toward the patch edges.
            const double depth = ((static_cast<double>(texture[k]) - 0.5) * 0.7 +
                                  (1.1 * static_cast<double>(body[k]) + 0.35)) *
                                 m[k];
            const double J = (depth > 0.0 ? depth : 0.0) * tin.depthScale;
            // The negated test also skips a NaN depth.
            if (!(J > 0.0)) continue;  // fully transparent: alpha and afterglow are 0
            const ThickSheetShade shade =
                ShadeThickSheet(tin, J, g.mu[k], {g.dx[k], f.sinEl, g.dz[k]});
            // The fade weights both the light and the opacity, so at t = 200 km each keeps exp(-1)
            // ≈ 0.37.
            const double fade = std::exp(-g.t[k] / kFade);
            BlendSheetPixel(pixels + static_cast<size_t>(i0 + k) * 3u, shade.colour, in.exposure,
                            fade, 1.0 - shade.alpha * fade);
        }
    }
}

}  // namespace

// A NaN fails both comparisons and falls through to the maximum.
double ThickSheetAltitude(double setting) {
    if (setting < kThickMinAltitude) return kThickMinAltitude;
    return setting < kThickMaxAltitude ? setting : kThickMaxAltitude;
}

double ThickSheetPhase(double mu) {
    // The 1.5 power of these denominators comes from broad * sqrt(broad); the numerators are 1 -
    // g^2, which is 0.64 for g = 0.6.
    const double broad = 1.36 - 1.2 * mu;  // 1 + g^2 - 2 g mu, g = 0.6
    const double peak = 1.81 - 1.8 * mu;   // g = 0.9
    return 0.45 * 0.64 / (kHgFourPi * (broad * std::sqrt(broad))) +
           0.55 * (1.0 - 0.9 * 0.9) / (kHgFourPi * (peak * std::sqrt(peak)));
}

ThickSheetShade ShadeThickSheet(const ThickSheetInputs& in, double J, double mu, const Vec3& d) {
    const SheetInputs& s = in.sheet;
    ThickSheetShade out;
    // Opacity grows with the slant path J / mu: J = 1 and mu = 1 give alpha ≈ 0.63.
    out.alpha = 1.0 - std::exp(-J / mu);
    const double direct = std::exp(-kDirectExtinction * J);
    // For J = 1, direct = exp(-0.6) ≈ 0.55 and diffuse = 1 / 1.1125 ≈ 0.90; the diffuse term
    // lights only the share that did not pass straight through.
    const double diffuse = 1.0 / (1.0 + J * kDiffuseAsymmetry * kDiffuseExtinction);
    out.colour = s.ambient * (kAmbientShare * out.alpha);
    if (AnyPositive(s.sunLight)) {
        const double phase = ThickSheetPhase(Dot(d, s.sunDir));
        out.colour += s.sunLight *
                      (out.alpha * (phase * direct + in.sunSlope * diffuse * (1.0 - direct) / kPi));
    }
    if (AnyPositive(s.moonLight)) {
        const double phase = ThickSheetPhase(Dot(d, s.moonDir));
        // The moon's slope has the same 0.03 floor as in.sunSlope, which keeps the path length at
        // or below 1 / 0.03.
        const double slope = s.moonDir.y > kMinSlope ? s.moonDir.y : kMinSlope;
        out.colour +=
            s.moonLight * (out.alpha * (phase * direct + slope * diffuse * (1.0 - direct) / kPi));
    }
    if (in.afterglow > 0.0) {
        // The afterglow uses sunLight, which stays zero unless the sun is above kSunLitElevation.
        out.colour += s.sunLight * ((1.0 - std::exp(-kAfterglowOpacity * J)) * in.afterglow *
                                    kAfterglowGain / kPi);
    }
    return out;
}

std::optional<ThickSheetInputs> PrepareThickSheet(const SkySettings& settings,
                                                  const RenderQuantities& q, SkyImage& image) {
    // The negated test also rejects a NaN cover.
    if (!(settings.thickSheetCover > 0.0)) return std::nullopt;
    const double T = ThickSheetAltitude(settings.thickSheetAltitude);
    ThickSheetInputs in;
    in.sheet = MakeSheetInputs(settings, q, image, kWindFactor, kSeedStride, kSeedOffset);
    SheetInputs& s = in.sheet;
    s.sheetRadius = kSheetGroundRadius + T;
    s.cover = Clamp01(settings.thickSheetCover);
    s.ambient = SheetAmbient(q.skyView);
    if (q.sunEl > kSunLitElevation) {
        s.sunLight = LightAtSheetAltitude(T, q.haze, q.sun, kSunLightIntensity);
    }
    if (q.moonOn && q.moonEl > kSheetMinLightElevation) {
        s.moonLight = Mul(LightAtSheetAltitude(T, q.haze, q.moon, q.moonLight), kMoonLightTint);
    }
    const double c = s.cover;
    // Depth scale runs from 0.3 with no cover to 10 at full cover; c = 0.5 gives 2.725.
    in.depthScale = 9.7 * c * c + 0.3;
    in.sunSlope = q.sun.y > kMinSlope ? q.sun.y : kMinSlope;
    in.afterglow = 0.0;
    // The afterglow is computed only when some sunlight reaches the sheet.
    if (s.sunLight.x + s.sunLight.y + s.sunLight.z > 0.0) {
        in.afterglow = Smoothstep(Clamp01((q.sun.y - kAfterglowStart) / kAfterglowWidth));
    }
    return in;
}

double ThickSheetSunDepth(const ThickSheetInputs& in, double sunElevation) {
    // Path cover is full from c ≈ 0.71. For c = 0.5, sun.y = 0.5 and an elevation above 0.07 rad:
    // 0.7 * 2.725 / 0.5 ≈ 3.8. At or below the horizon the smoothstep gives 0.
    return Clamp01(kSunDepthCoverGain * in.sheet.cover) * in.depthScale / in.sunSlope *
           Smoothstep(Clamp01(sunElevation / kSunDepthFadeElevation));
}

HELIO_VECTOR_CLONES void ThickSheetRow(const ThickSheetInputs& in, int row, SheetNoise noise) {
    // Both branches run the same ThickRow body; only the noise type differs.
    if (noise == SheetNoise::kScalar) {
        ThickRow<ScalarSheetNoise>(in, row);
    } else {
        ThickRow<LaneSheetNoise>(in, row);
    }
}

void BlendThickSheet(const SkySettings& settings, RenderQuantities& q, SkyImage& image,
                     const ParallelForFn& parallelFor) {
    // The reset comes first, so a render with no pass leaves no sun depth from an earlier render.
    q.thickSheetSunDepth = 0.0;
    const std::optional<ThickSheetInputs> pass = PrepareThickSheet(settings, q, image);
    if (!pass) return;
    q.thickSheetSunDepth = ThickSheetSunDepth(*pass, q.sunEl);
    const ThickSheetInputs& in = *pass;
    const SpreadRows rowOf(q.halfH);  // rows of patches and of bare sky spread out
    // Each parallel item i renders the spread row rowOf(i), so the halfH items cover the sky rows
    // in the order SpreadRows chooses.
    parallelFor(q.halfH, [&in, rowOf](int i) { ThickSheetRow(in, rowOf(i)); });
}

}  // namespace helio
