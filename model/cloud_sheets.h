// The thin streak and ripple cloud sheets blended into the sky rows (stage 9): filaments
// stretched along the wind in drifting patches at the streak altitude, and wave bands across
// the wind broken into cells 500 m below it.
#pragma once

#include <vector>

#include "model/sheet_geometry.h"
#include "model/sky_image.h"
#include "model/sky_settings.h"

namespace helio {

struct RenderQuantities;

inline constexpr double kStreakMinAltitude = 3000.0;  // m
inline constexpr double kRippleMinAltitude = 2500.0;  // m
inline constexpr double kRippleBelowStreak = 500.0;   // m

// The streak sheet's altitude: streakSheetAltitude when above 3000 m, else 3000 m. The ripple
// sheet lies 500 m below it, never below 2500 m.
double StreakSheetAltitude(double setting);
double RippleSheetAltitude(double streakAltitude);

// Phase function of both sheets, mu the cosine between the view and the light direction:
// 0.75 HG(mu, 0.75) + 0.25 HG(mu, -0.2), strongly forward.
double SheetPhase(double mu);

enum class CloudSheetKind { kStreak, kRipple };

struct CloudSheetPass {
    CloudSheetKind kind;
    SheetInputs inputs;
};

// The passes of stage 9 in drawing order (streak, then ripple over it), each only when its
// cover is above 0. Lights at the streak altitude and the ambient are computed once for both;
// with both covers 0 or less there is no pass and nothing is computed.
std::vector<CloudSheetPass> PrepareCloudSheets(const SkySettings& settings,
                                               const RenderQuantities& q, SkyImage& image);

// Row bodies over rows 0 .. H/2 - 1: each blends every column of its row in place, the
// columns in blocks of kSheetLanes. Compiled for several instruction sets.
void StreakSheetRow(const SheetInputs& in, int row, SheetNoise noise = SheetNoise::kLanes);
void RippleSheetRow(const SheetInputs& in, int row, SheetNoise noise = SheetNoise::kLanes);

// Stage 9: the passes of PrepareCloudSheets, each a parallel loop over the sky rows.
void BlendCloudSheets(const SkySettings& settings, const RenderQuantities& q, SkyImage& image,
                      const ParallelForFn& parallelFor);

}  // namespace helio
