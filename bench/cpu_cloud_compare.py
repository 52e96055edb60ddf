#!/usr/bin/env python3
"""The CPU cloud stage of two builds side by side: BM_CpuCloudStage (the stage's row loop) at
cover 0.3 and 0.8 at 4096 x 2048 and in final quality at 2048 x 1024, on 8 threads and on 1,
and the default export at 4096 x 2048 through the host program as a whole process. The runs
alternate between the builds, round by round; every case reports the minimum and the median
wall time of each build, the ratio base / new (how many times faster), and the CPU time of
the benchmark processes (user + system, all threads), which a loaded machine disturbs less.

usage: bench/cpu_cloud_compare.py BASE_TREE NEW_TREE [ROUNDS] [ONE_THREAD_RESOLUTION]
  BASE_TREE, NEW_TREE: worktrees with a release build (build/release/bench/helio_bench and
  build/release/bin/helioscape-host). ROUNDS defaults to 5. ONE_THREAD_RESOLUTION (default
  4096) is the image width of the one-thread cases, final quality at half of it; a smaller
  one gives a quicker look on a busy machine. Runs the cases named in HELIO_COMPARE_CASES
  (comma-separated labels) when set.
Both builds' BM_CpuCloudStage take the threads, cover and quality as their first three
arguments; HELIO_BENCH_RESOLUTION sets the image width in both.
"""
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time


def cases(one_thread_resolution):
    r1 = one_thread_resolution
    return [
        ("8t cover 0.3 4096", "^BM_CpuCloudStage/threads:8/cover:30/final:0/", 4096),
        ("8t cover 0.8 4096", "^BM_CpuCloudStage/threads:8/cover:80/final:0/", 4096),
        ("8t final 2048", "^BM_CpuCloudStage/threads:8/cover:30/final:1/", 2048),
        (f"1t cover 0.3 {r1}", "^BM_CpuCloudStage/threads:1/cover:30/final:0/", r1),
        (f"1t cover 0.8 {r1}", "^BM_CpuCloudStage/threads:1/cover:80/final:0/", r1),
        (f"1t final {r1 // 2}", "^BM_CpuCloudStage/threads:1/cover:30/final:1/", r1 // 2),
        ("export 4096 default", None, 4096),
    ]


def children_cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def run_bench(tree, bench_filter, resolution):
    env = dict(os.environ, HELIO_BENCH_RESOLUTION=str(resolution))
    program = os.path.join(tree, "build/release/bench/helio_bench")
    out = subprocess.run([program, f"--benchmark_filter={bench_filter}",
                          "--benchmark_format=json"],
                         check=True, capture_output=True, text=True, env=env).stdout
    runs = [b for b in json.loads(out)["benchmarks"]
            if b.get("run_type", "iteration") == "iteration"]
    if len(runs) != 1:
        sys.exit(f"{tree}: {bench_filter} matched {len(runs)} benchmarks")
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[runs[0]["time_unit"]]
    return runs[0]["real_time"] * scale


def run_export(tree, folder):
    host = os.path.join(tree, "build/release/bin/helioscape-host")
    t0 = time.monotonic()
    subprocess.run([host, "export", "--folder", folder], check=True, capture_output=True)
    return time.monotonic() - t0


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    trees = {"base": sys.argv[1], "new": sys.argv[2]}
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    chosen = cases(int(sys.argv[4]) if len(sys.argv) > 4 else 4096)
    wanted = os.environ.get("HELIO_COMPARE_CASES")
    if wanted:
        chosen = [c for c in chosen if c[0] in wanted.split(",")]
    wall = {(b, c[0]): [] for b in trees for c in chosen}
    cpu = {(b, c[0]): [] for b in trees for c in chosen}
    print("load before:", " ".join(f"{x:.1f}" for x in os.getloadavg()), flush=True)
    with tempfile.TemporaryDirectory() as folder:
        for k in range(rounds):
            for label, bench_filter, resolution in chosen:
                for build, tree in trees.items():
                    c0 = children_cpu()
                    if bench_filter is None:
                        s = run_export(tree, folder)
                    else:
                        s = run_bench(tree, bench_filter, resolution)
                    wall[(build, label)].append(s)
                    cpu[(build, label)].append(children_cpu() - c0)
                    print(f"round {k + 1} {label:22} {build:4} {s:8.2f} s wall"
                          f" {cpu[(build, label)][-1]:8.1f} s cpu"
                          f"  load {os.getloadavg()[0]:.1f}", flush=True)
    print("load after: ", " ".join(f"{x:.1f}" for x in os.getloadavg()))
    print(f"{'case':22} {'base min':>9} {'base med':>9} {'new min':>9} {'new med':>9}"
          f" {'x min':>6} {'x med':>6} {'cpu base':>9} {'cpu new':>8} {'x cpu':>6}  (s)")
    for label, _, _ in chosen:
        b, n = wall[("base", label)], wall[("new", label)]
        cb, cn = statistics.median(cpu[("base", label)]), statistics.median(cpu[("new", label)])
        print(f"{label:22} {min(b):9.2f} {statistics.median(b):9.2f} {min(n):9.2f}"
              f" {statistics.median(n):9.2f} {min(b) / min(n):6.2f}"
              f" {statistics.median(b) / statistics.median(n):6.2f} {cb:9.1f} {cn:8.1f}"
              f" {cb / cn:6.2f}")


if __name__ == "__main__":
    main()
