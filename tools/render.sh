#!/usr/bin/env bash
# On a fresh machine: installs what is missing, builds the release preset and exports the default
# sky as a Radiance HDR file into out/ (out/Helioscape_0000.hdr). Extra arguments go to the
# export command, e.g. tools/render.sh hour=19.5 resolution=3 or --range 0 24.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake --preset release >/dev/null
# Only what the export needs; tools/test.sh builds the tests and benchmarks as well.
cmake --build --preset release --target helio_runtime
# The export writes into an existing folder only, as the plug-in does in the host; out is its
# default.
mkdir -p out
build/release/bin/helioscape-host export "$@"
