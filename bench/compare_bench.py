#!/usr/bin/env python3
"""Two builds of a Google Benchmark program side by side: the runs alternate between the
builds, round by round, and every benchmark reports its minimum and median real time over the
rounds for each build and the ratio new / base.

usage: bench/compare_bench.py BASE_PROGRAM NEW_PROGRAM FILTER [ROUNDS]
  e.g. bench/compare_bench.py ../base/build/release/bench/helio_bench \
           build/release/bench/helio_bench 'BuildMsTable|ClearSkyRender4096' 5
A benchmark that only one build has is listed for that build alone.
"""
import json
import os
import statistics
import subprocess
import sys


def run(program, bench_filter):
    out = subprocess.run(
        [program, f"--benchmark_filter={bench_filter}", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    times = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        times[b["name"]] = b["real_time"] * scale
    return times


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    base, new, bench_filter = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    samples = {"base": {}, "new": {}}
    print("load before:", " ".join(f"{x:.1f}" for x in os.getloadavg()))
    for _ in range(rounds):
        for build, program in (("base", base), ("new", new)):
            for name, ms in run(program, bench_filter).items():
                samples[build].setdefault(name, []).append(ms)
    print("load after: ", " ".join(f"{x:.1f}" for x in os.getloadavg()))
    names = list(dict.fromkeys(list(samples["base"]) + list(samples["new"])))
    print(f"{'benchmark':48} {'base min':>9} {'base med':>9} {'new min':>9} {'new med':>9}"
          f" {'min ratio':>9} {'med ratio':>9}   (ms)")
    for name in names:
        cols = []
        for build in ("base", "new"):
            t = samples[build].get(name)
            cols.append((min(t), statistics.median(t)) if t else None)
        text = f"{name:48}"
        for c in cols:
            text += f" {c[0]:9.1f} {c[1]:9.1f}" if c else f" {'-':>9} {'-':>9}"
        if cols[0] and cols[1]:
            text += f" {cols[1][0] / cols[0][0]:9.2f} {cols[1][1] / cols[0][1]:9.2f}"
        print(text)


if __name__ == "__main__":
    main()
