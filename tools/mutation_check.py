#!/usr/bin/env python3
"""Checks that the model tests catch wrong values: applies each small change of a constant, a
formula or the stage order below to a scratch copy of the source tree (one change at a time),
builds the model tests with the release preset, runs them and reports which tests failed.
Every change must make at least one test fail; the exit status is 1 when one passes. Each
--only must match a change of the chosen list.

Two lists: "clouds" (the volumetric clouds, the driver, the discs and the astronomy) and
"stages" (the thin cloud sheets, the aurora, the lightning flashes and their channel).

Not part of CI (a full run takes a while). Usage:
  tools/mutation_check.py [--list clouds|stages|all] [--only SUBSTRING]... [--scratch DIR]
                          [--shards N]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SHADING = "model/clouds/cloud_shading.h"
DENSITY = "model/clouds/density.h"
SHAFTS = "model/clouds/shafts.h"

# (description, file, original text, changed text). The original must occur exactly once.
MUTATIONS = [
    # Sample shading.
    ("shading: extinction scale doubled", SHADING,
     "kCloudExtinctionScale = 0.05f;", "kCloudExtinctionScale = 0.1f;"),
    ("shading: distance fade without its (1 - T) factor", SHADING,
     "(1.0f - v) * (1.0f - T) * Tr}", "(1.0f - v) * Tr}"),
    ("shading: shaft darkening not weighted by T", SHADING,
     "shafts.dark * T) * Tr", "shafts.dark) * Tr"),
    ("shading: octave extinction floor 0.08 -> 0.06", SHADING,
     "kOctaveMinExtinction = 0.08f;", "kOctaveMinExtinction = 0.06f;"),
    ("shading: isotropic phase 0.0796 -> 1/(4 pi)", SHADING,
     "kIsotropicPhase = 0.0796f;", "kIsotropicPhase = 0.0795775f;"),
    ("shading: powder term 0.6 -> 0.5", SHADING,
     "ms * (1.0f - 0.6f * expf(", "ms * (1.0f - 0.5f * expf("),
    ("shading: storm tint 0.08 -> 0.16", SHADING,
     "{1.0f - 0.08f * P.storm, 1.0f,", "{1.0f - 0.16f * P.storm, 1.0f,"),
    ("shading: ambient-occlusion gain 0.1125 -> 0.15", SHADING,
     "kAmbientOcclusionGain = 0.1125f;", "kAmbientOcclusionGain = 0.15f;"),
    ("shading: light-march detail steps 3 -> 2", SHADING,
     "kLightDetailSteps = 3;", "kLightDetailSteps = 2;"),
    ("shading: sky-occlusion steps 6 -> 5", SHADING,
     "kSkyOcclusionSteps = 6;", "kSkyOcclusionSteps = 5;"),
    ("shading: bisection steps 5 -> 4", SHADING,
     "kBisectionSteps = 5;", "kBisectionSteps = 4;"),
    ("shading: coarser fine step 0.0025 t -> 0.004 t", SHADING,
     "kFineStepFraction = 0.0025f;", "kFineStepFraction = 0.004f;"),
    ("shading: iteration budget 16 -> 12 per view step", SHADING,
     "kMarchBudgetPerViewStep = 16;", "kMarchBudgetPerViewStep = 12;"),
    ("shading: iteration budget 16 -> 24 per view step", SHADING,
     "kMarchBudgetPerViewStep = 16;", "kMarchBudgetPerViewStep = 24;"),
    ("shading: empty fine samples before coarse 8 -> 6", SHADING,
     "kMaxEmptyFineSamples = 8;", "kMaxEmptyFineSamples = 6;"),
    ("shading: multiple-scattering distance ten times shorter", SHADING,
     "kMultipleScatteringDistance = 40000.0f;", "kMultipleScatteringDistance = 4000.0f;"),
    # Density.
    ("density: anvil gain 0.55 -> 0.45", DENSITY,
     "CloudSmooth((1.0f - h) / 0.07f) * 0.55f *", "CloudSmooth((1.0f - h) / 0.07f) * 0.45f *"),
    ("density: detail erosion 2.2 -> 2.0", DENSITY,
     "Z = 2.0f * (Z - 2.2f *", "Z = 2.0f * (Z - 2.0f *"),
    ("density: cell compression 0.65 -> 0.75", DENSITY,
     "0.65f * f.px / cp", "0.75f * f.px / cp"),
    ("density: modulation floor 0.3 -> 0.35", DENSITY,
     "float M = (0.7f * CloudSmooth(e2) + 0.3f)", "float M = (0.7f * CloudSmooth(e2) + 0.35f)"),
    ("density: upper-layer threshold 0.62 -> 0.6", DENSITY,
     "0.62f - 0.67f * g", "0.6f - 0.67f * g"),
    ("density: profile rise over 6 % -> 8 %", DENSITY,
     "CloudSmooth(h / 0.06f)", "CloudSmooth(h / 0.08f)"),
    # Shafts, rain, lightning glow.
    ("shafts: bolt extinction share 0.12 -> 0.15", SHAFTS,
     "kBoltExtinctionShare = 0.12f;", "kBoltExtinctionShare = 0.15f;"),
    ("shafts: dark gain 0.3 -> 0.35", SHAFTS,
     "kShaftDarkGain = 0.3f;", "kShaftDarkGain = 0.35f;"),
    ("shafts: rain extinction 3e-4 -> 4e-4", SHAFTS,
     "kRainExtinction = 3e-4f;", "kRainExtinction = 4e-4f;"),
    ("shafts: sun-march length 8 km -> 6 km", SHAFTS,
     "kShaftSunMarchLength = 8000.0f;", "kShaftSunMarchLength = 6000.0f;"),
    ("shafts: lateral jitter 100 m -> 150 m", SHAFTS,
     "((100.0f + 0.02f * below / sy)", "((150.0f + 0.02f * below / sy)"),
    ("shafts: rain flash gain 0.3 -> 0.4", SHAFTS,
     "kRainFlashGain = 0.3f;", "kRainFlashGain = 0.4f;"),
    # Driver.
    ("driver: ground stage before the cloud stage", "model/render.cpp",
     "    if (settings.cloudCover > 0.0 || settings.upperCover > 0.0 || settings.cellCover > 0.0) {\n"
     "        if (!RenderVolumetricClouds(settings, q, image, parallelFor)) return false;  // 11\n"
     "    }\n"
     "    if (settings.groundEnabled) FillGround(settings, q, image, parallelFor);  // 12\n",
     "    if (settings.groundEnabled) FillGround(settings, q, image, parallelFor);  // 12\n"
     "    if (settings.cloudCover > 0.0 || settings.upperCover > 0.0 || settings.cellCover > 0.0) {\n"
     "        if (!RenderVolumetricClouds(settings, q, image, parallelFor)) return false;  // 11\n"
     "    }\n"),
    ("driver: thick sheet before the streak and ripple sheets", "model/render.cpp",
     "    if (settings.streakSheetCover > 0.0 || settings.rippleSheetCover > 0.0)               // 9\n"
     "        BlendCloudSheets(settings, q, image, parallelFor);\n"
     "    if (settings.thickSheetCover > 0.0) BlendThickSheet(settings, q, image, parallelFor);  // 10\n",
     "    if (settings.thickSheetCover > 0.0) BlendThickSheet(settings, q, image, parallelFor);  // 10\n"
     "    if (settings.streakSheetCover > 0.0 || settings.rippleSheetCover > 0.0)               // 9\n"
     "        BlendCloudSheets(settings, q, image, parallelFor);\n"),
    # Discs.
    ("discs: moon mirrored (east negated)", "model/discs.cpp",
     "f.east = NormalizeOrUp(Cross(f.north, moon));", "f.east = NormalizeOrUp(Cross(moon, f.north));"),
    ("discs: moon upside down (the wrong pole)", "model/discs.cpp",
     "const Vec3 pole{0.0, std::sin(latitude), std::cos(latitude)};",
     "const Vec3 pole{0.0, -std::sin(latitude), -std::cos(latitude)};"),
    ("discs: sun radius doubled", "model/discs.h",
     "kSunRadius = 0.004652;", "kSunRadius = 0.009304;"),
    ("discs: moon radius doubled", "model/discs.h",
     "kMoonRadius = 0.00452;", "kMoonRadius = 0.00904;"),
    # Astronomy.
    ("astronomy: sign of the smallest longitude term flipped", "model/astronomy.cpp",
     "{0, 1, 1, 0, -0.030383}", "{0, 1, 1, 0, 0.030383}"),
    ("astronomy: argument of the smallest latitude term changed (M' -1 -> +1)",
     "model/astronomy.cpp", "{2, 0, -1, -1, 0.046271}", "{2, 0, 1, -1, 0.046271}"),
]

SHEETS = "model/cloud_sheets.cpp"
SHEET_GEOMETRY = "model/sheet_geometry.h"
THICK = "model/thick_sheet.cpp"
AURORA = "model/aurora.cpp"
FLASHES = "model/lightning.cpp"
CHANNEL = "model/lightning_channel.cpp"

STAGE_MUTATIONS = [
    # Streak and ripple sheets.
    ("sheets: ripple warp octaves 2 -> 3", SHEETS,
     "zWarp, 2, SeedPlus(seed, 61u)", "zWarp, 3, SeedPlus(seed, 61u)"),
    ("sheets: streak fade 150 km -> 120 km", SHEETS,
     "kStreakFade = 150000.0;", "kStreakFade = 120000.0;"),
    ("sheets: ambient share 0.9 -> 1", SHEETS, "kAmbientShare = 0.9;", "kAmbientShare = 1.0;"),
    ("sheets: streak threshold cover gain 0.22 -> 0.2", SHEETS,
     "0.62 + 0.22 * c", "0.62 + 0.2 * c"),
    ("sheets: backward lobe of the phase with the wrong sign", SHEETS,
     "const double backward = 1.04 + 0.4 * mu;", "const double backward = 1.04 - 0.4 * mu;"),
    ("sheets: sun lights them down to -0.1 rad instead of -0.3", SHEETS,
     "if (q.sunEl > kSunLitSheetElevation) {", "if (q.sunEl > kSheetMinLightElevation) {"),
    ("sheets: cross-wind coordinate negated", SHEET_GEOMETRY,
     "v = pz * in.windSin - px * in.windCos;", "v = px * in.windCos - pz * in.windSin;"),
    ("sheets: ambient over 9 elevations instead of 8", "model/sheet_geometry.cpp",
     "constexpr int kAmbientRows = 8;", "constexpr int kAmbientRows = 9;"),
    # Thick sheet.
    ("thick: diffuse extinction 0.15 -> 0.2", THICK,
     "kDiffuseExtinction = 0.15;", "kDiffuseExtinction = 0.2;"),
    ("thick: sun-depth fade below 0.07 rad -> 0.1 rad", THICK,
     "kSunDepthFadeElevation = 0.07;", "kSunDepthFadeElevation = 0.1;"),
    ("thick: moon's diffuse term with the sun's slope", THICK,
     "const double slope = s.moonDir.y > kMinSlope ? s.moonDir.y : kMinSlope;",
     "const double slope = in.sunSlope;"),
    ("thick: afterglow gain 0.3 -> 0.25", THICK, "kAfterglowGain = 0.3;", "kAfterglowGain = 0.25;"),
    # Aurora.
    ("aurora: weight of arc 1 0.55 -> 0.5", "model/aurora.h",
     "{0.42, 0.55, 3500.0},", "{0.42, 0.5, 3500.0},"),
    ("aurora: green band 25 km thick -> 30 km", AURORA,
     "(h - 120000.0) / 25000.0", "(h - 120000.0) / 30000.0"),
    ("aurora: field-tilt divisor floor 0.3 -> 0.25", AURORA,
     "kMinFieldTiltDivisor = 0.3;", "kMinFieldTiltDivisor = 0.25;"),
    ("aurora: lower-edge fold range 30 km -> 25 km", AURORA,
     "106000.0 + 30000.0 * fold / L", "106000.0 + 25000.0 * fold / L"),
    ("aurora: high red glow 0.5 -> 0.45", AURORA, "(0.5 * s2 * sr *", "(0.45 * s2 * sr *"),
    ("aurora: arc position noise range 0.12 -> 0.1", AURORA,
     "0.12 * (nk - 0.5)", "0.1 * (nk - 0.5)"),
    ("aurora: vertical blur clamps one row above the horizon", AURORA,
     "std::min(a + 1, ah - 1)", "std::min(a + 1, ah - 2)"),
    ("aurora: along-oval coordinate with the wrong sign of sinB", AURORA,
     "F.cosBearing * kg * px - F.sinBearing * kg * pz",
     "F.cosBearing * kg * px + F.sinBearing * kg * pz"),
    ("aurora: upsampling rows without the half-texel shift", AURORA,
     "const double v = std::clamp((a + 0.5) / (H / 2) * ah - 0.5,",
     "const double v = std::clamp((a + 0.5) / (H / 2) * ah,"),
    ("aurora: fine-ray depth 1.2 -> 1.0", AURORA,
     "(1.0 + 1.2 * (R - 0.5)", "(1.0 + 1.0 * (R - 0.5)"),
    ("aurora: fine rays fade out from a footprint of 800 m -> 1000 m", AURORA,
     "Clamp01(1.5 - f / 800.0)", "Clamp01(1.5 - f / 1000.0)"),
    ("aurora: fine rays 40 km across the oval -> 50 km", AURORA,
     "NoiseCoordinate(E / 40000.0)", "NoiseCoordinate(E / 50000.0)"),
    ("aurora: large-ray depth 1.3 -> 1.1", AURORA, "1.3 * (M - 0.5)", "1.1 * (M - 0.5)"),
    ("aurora: large rays fade out from a footprint of 2500 m -> 2000 m", AURORA,
     "Clamp01(1.5 - f / 2500.0)", "Clamp01(1.5 - f / 2000.0)"),
    ("aurora: edge-softness floor 6 km -> 5 km", AURORA,
     "1.5 * ds + f, 6000.0)", "1.5 * ds + f, 5000.0)"),
    ("aurora: upsampling with haze 0 instead of the render's", AURORA,
     "AddAuroraRow(buffer, frame, q.exposure, q.haze, projection, image, a);",
     "AddAuroraRow(buffer, frame, q.exposure, 0.0, projection, image, a);"),
    ("aurora: arc cut-off 3.5 -> 3.0 effective widths", AURORA,
     "kArcReachWidths = 3.5;", "kArcReachWidths = 3.0;"),
    # Lightning flashes.
    ("flashes: stroke decay 0.035 s -> 0.04 s", FLASHES,
     "kStrokeDecay = 0.035;", "kStrokeDecay = 0.04;"),
    ("flashes: afterglow decay 4 -> 3 per s", FLASHES,
     "kAfterglowDecay = 4.0;", "kAfterglowDecay = 3.0;"),
    ("flashes: type 2 share ends at 0.8 instead of 0.85", FLASHES,
     "kTypeTwoShareEnd = 0.85;", "kTypeTwoShareEnd = 0.8;"),
    ("flashes: storm radius growth 600 m -> 500 m", FLASHES,
     "kStormRadiusGrowth = 600.0;", "kStormRadiusGrowth = 500.0;"),
    ("flashes: channel extinction 40 km -> 30 km", FLASHES,
     "kChannelExtinctionLength = 40000.0;", "kChannelExtinctionLength = 30000.0;"),
    ("flashes: three slots examined instead of four", FLASHES,
     "for (int64_t i = e - (kSlotsExamined - 1); i <= e; ++i)",
     "for (int64_t i = e - (kSlotsExamined - 2); i <= e; ++i)"),
    # Lightning channel.
    ("channel: pull toward the line 0.15 -> 0.2", CHANNEL,
     "kPullToLine = 0.15;", "kPullToLine = 0.2;"),
    ("channel: halo width 1.2 -> 1.5 pixels", CHANNEL, "kHaloWidth = 1.2;", "kHaloWidth = 1.5;"),
    ("channel: red tint 0.85 -> 0.8", CHANNEL,
     "kTint[3] = {0.85, 0.9, 1.0};", "kTint[3] = {0.8, 0.9, 1.0};"),
    ("channel: eye on the ground instead of 2 m above", CHANNEL,
     "kEyeHeight = 2.0;", "kEyeHeight = 0.0;"),
    ("channel: visible down to -0.02 rad instead of -0.01", CHANNEL,
     "kMinVisibleElevation = -0.01;", "kMinVisibleElevation = -0.02;"),
    ("channel: midpoint between a point and the empty midpoint slot", CHANNEL,
     "const Vec3& b = out[2 * static_cast<size_t>(j) + 2];",
     "const Vec3& b = out[2 * static_cast<size_t>(j) + 1];"),
    ("channel: fades above the cloud top instead of the base the lightning step used",
     "model/clouds/cloud_stage.cpp", "channel.cloudBase = layer.base;",
     "channel.cloudBase = layer.top;"),
]

LISTS = {"clouds": MUTATIONS, "stages": STAGE_MUTATIONS, "all": MUTATIONS + STAGE_MUTATIONS}


FAILED = re.compile(r"^\[  FAILED  \] ([A-Za-z0-9_]+\.[A-Za-z0-9_/]+)")


def run(cmd, cwd, env=None, timeout=None):
    return subprocess.run(cmd, cwd=cwd, env=env, timeout=timeout, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)


def copy_tree(scratch):
    files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=ROOT,
                           stdout=subprocess.PIPE, text=True, check=True).stdout.split("\n")
    for rel in files:
        if not rel or rel.startswith("build/"):
            continue
        src = os.path.join(ROOT, rel)
        if not os.path.isfile(src):
            continue
        dst = os.path.join(scratch, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        if not os.path.exists(dst) or open(src, "rb").read() != open(dst, "rb").read():
            shutil.copy2(src, dst)


def build_env():
    env = dict(os.environ)
    for lang in ("CXX", "C", "CUDA"):
        env.setdefault("CMAKE_%s_COMPILER_LAUNCHER" % lang, "ccache")
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    return env


def build(scratch, env):
    r = run(["cmake", "--build", "build/release", "--target", "helio_model_tests"], scratch, env)
    return r.returncode == 0, r.stdout


def run_tests(scratch, shards):
    binary = os.path.join(scratch, "build/release/tests/helio_model_tests")
    procs = []
    for i in range(shards):
        env = dict(os.environ, GTEST_TOTAL_SHARDS=str(shards), GTEST_SHARD_INDEX=str(i))
        procs.append(subprocess.Popen([binary, "--gtest_brief=1"], env=env, cwd=scratch,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    failed, crashed = set(), False
    for p in procs:
        out, _ = p.communicate(timeout=1800)
        names = {m.group(1) for m in map(FAILED.match, out.splitlines()) if m}
        failed |= names
        if p.returncode != 0 and not names:
            crashed = True
    return sorted(failed), crashed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--list", choices=sorted(LISTS), default="clouds",
                        help="which list of changes to apply")
    parser.add_argument("--only", action="append", default=[],
                        help="run only changes whose text contains this (may be repeated)")
    parser.add_argument("--scratch", default="/tmp/helio-mutation-check",
                        help="scratch copy of the source tree (kept between runs)")
    parser.add_argument("--shards", type=int, default=4, help="test processes run at once")
    args = parser.parse_args()
    changes = [m for m in LISTS[args.list] if not args.only or any(o in m[0] for o in args.only)]
    unmatched = [o for o in args.only if not any(o in m[0] for m in LISTS[args.list])]
    if unmatched:
        sys.exit("--only matches no change of the list %r: %s" % (args.list, "; ".join(unmatched)))

    scratch = args.scratch
    os.makedirs(scratch, exist_ok=True)
    copy_tree(scratch)
    env = build_env()
    r = run(["cmake", "--preset", "release"], scratch, env)
    if r.returncode != 0:
        sys.exit("configure failed:\n" + r.stdout)

    ok, log = build(scratch, env)
    if not ok:
        sys.exit("the unchanged tree does not build:\n" + log[-4000:])
    baseline, crashed = run_tests(scratch, args.shards)
    if baseline or crashed:
        sys.exit("the unchanged tree fails: %s" % (", ".join(baseline) or "a test crashed"))

    results = []
    for name, rel, old, new in changes:
        path = os.path.join(scratch, rel)
        original = open(path).read()
        count = original.count(old)
        if count != 1:
            results.append((name, "ERROR: the original text occurs %d times in %s" % (count, rel)))
            print("%-70s %s" % (name, results[-1][1]), flush=True)
            continue
        start = time.time()
        try:
            with open(path, "w") as f:
                f.write(original.replace(old, new))
            ok, log = build(scratch, env)
            if not ok:
                verdict = "ERROR: does not build"
            else:
                failed, crashed = run_tests(scratch, args.shards)
                if failed:
                    verdict = ", ".join(failed)
                elif crashed:
                    verdict = "a test crashed"
                else:
                    verdict = "NOT CAUGHT"
        finally:
            with open(path, "w") as f:
                f.write(original)
        results.append((name, verdict))
        print("%-70s %s  (%.0f s)" % (name, verdict, time.time() - start), flush=True)

    print("\n| Change | Caught by |\n|---|---|")
    for name, verdict in results:
        print("| %s | %s |" % (name, verdict))
    bad = [n for n, v in results if v == "NOT CAUGHT" or v.startswith("ERROR")]
    if bad:
        print("\n%d change(s) not caught or not applied: %s" % (len(bad), "; ".join(bad)))
        sys.exit(1)
    print("\nEvery change was caught.")


if __name__ == "__main__":
    main()
