#!/usr/bin/env bash
# The clear-sky HDR export as a whole process, two builds side by side: runs alternate between
# the builds, case by case, and each case reports the minimum and the median wall time over
# the rounds and the largest maximum resident set size.
#
# usage: bench/clear_sky_export.sh BASE_HOST NEW_HOST [ROUNDS]
#   BASE_HOST, NEW_HOST: helioscape-host programs, e.g. build/release/bin/helioscape-host of two
#   worktrees; ROUNDS defaults to 5.
# "8 threads" is the caller plus 7 job-system workers (--threads 7), "1 thread" the caller alone.
set -euo pipefail

base=${1:?usage: $0 BASE_HOST NEW_HOST [ROUNDS]}
new=${2:?usage: $0 BASE_HOST NEW_HOST [ROUNDS]}
rounds=${3:-5}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

clear_sky=(cloud_cover=0 gpu_clouds=false)
cases=("4096 8t|--threads 7|resolution=2"
       "4096 1t|--threads 0|resolution=2"
       "8192 8t|--threads 7|resolution=3"
       "8192 1t|--threads 0|resolution=3")

# One run: prints "seconds max_rss_kb".
run() {
    local host=$1 threads=$2 resolution=$3
    local t0 t1
    t0=$(date +%s%N)
    # shellcheck disable=SC2086
    /usr/bin/time -f "%M" -o "$out/rss" "$host" $threads export --folder "$out" \
        "${clear_sky[@]}" "$resolution" >/dev/null
    t1=$(date +%s%N)
    echo "$(( (t1 - t0) / 1000000 )) $(cat "$out/rss")"
}

# min, median (ms) and max RSS (MB) of "ms kb" lines on stdin.
summary() {
    sort -n | awk '{ t[NR] = $1; if ($2 > rss) rss = $2 }
        END { m = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2;
              printf "%d %.0f %.0f\n", t[1], m, rss / 1024 }'
}

echo "load before: $(uptime | sed 's/.*load average: //')"
declare -A result
for c in "${cases[@]}"; do
    IFS='|' read -r name threads resolution <<<"$c"
    : >"$out/base.txt"
    : >"$out/new.txt"
    for ((r = 0; r < rounds; r++)); do
        run "$base" "$threads" "$resolution" >>"$out/base.txt"
        run "$new" "$threads" "$resolution" >>"$out/new.txt"
    done
    result["$name base"]=$(summary <"$out/base.txt")
    result["$name new"]=$(summary <"$out/new.txt")
done
echo "load after:  $(uptime | sed 's/.*load average: //')"

printf "%-9s %-5s %8s %8s %8s\n" case build min_ms med_ms rss_MB
for c in "${cases[@]}"; do
    name=${c%%|*}
    for b in base new; do
        read -r mn md rss <<<"${result["$name $b"]}"
        printf "%-9s %-5s %8s %8s %8s\n" "$name" "$b" "$mn" "$md" "$rss"
    done
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
for size in 4096 8192; do
    for b in base new; do
        read -r mn8 md8 _ <<<"${result["$size 8t $b"]}"
        read -r mn1 md1 _ <<<"${result["$size 1t $b"]}"
        echo "$b: $size export, 8 threads / 1 thread: min $(ratio "$mn8" "$mn1"), median $(ratio "$md8" "$md1")"
    done
done
for c in "${cases[@]}"; do
    name=${c%%|*}
    read -r bmn bmd _ <<<"${result["$name base"]}"
    read -r nmn nmd _ <<<"${result["$name new"]}"
    echo "$name new / base: min $(ratio "$nmn" "$bmn"), median $(ratio "$nmd" "$bmd")"
done
