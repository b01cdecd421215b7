#!/usr/bin/env bash
# The raster scheme read from a page of the real window beside nginx (shell_bench.mjs), on a
# virtual display with a session bus of its own. Makes the 1 GiB GeoTIFF in the scratch folder
# and removes the folder at the end.
# Usage: shell_run.sh <build folder> <scratch folder> [rounds, default 5] [ranges, default 400]
# (tellan-agent-desktop-raster-bench and tellan-service-fixture built there). Pin it yourself
# (taskset): the program, WebKit's processes, MiniBrowser and nginx all run below it.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
mkdir -p "$2"
scratch="$(cd "$2" && pwd)"
trap 'rm -rf "$scratch"' EXIT
export TELLAN_BENCH_PROGRAM="$build/bench/schemes/tellan-agent-desktop-raster-bench"
export TELLAN_SERVICE_FIXTURE="$build/src/services/tellan-service-fixture"
export TELLAN_BENCH_SCRATCH="$scratch"
export TELLAN_BENCH_ROUNDS="${3:-5}"
export TELLAN_BENCH_RANGES="${4:-400}"
export TELLAN_BENCH_RASTER="$scratch/dem-16384.tif"
gdal_create -q -of GTiff -outsize 16384 16384 -bands 1 -ot Float32 -burn 1 -a_srs EPSG:3857 \
  -a_ullr 0 16384 16384 0 "$TELLAN_BENCH_RASTER"
# Both sides read it from the page cache.
cat "$TELLAN_BENCH_RASTER" > /dev/null
# The program honours --test-automation only with this set.
export TELLAN_AGENT_WINDOW_TESTS=1
# No accessibility bus: its launcher would keep the output open after the bench ends.
export NO_AT_BRIDGE=1
if [ -z "${DISPLAY:-}" ]; then
  "$here/../../scripts/virtual-display" -s "-screen 0 1600x1000x24" dbus-run-session -- node "$here/shell_bench.mjs"
else
  dbus-run-session -- node "$here/shell_bench.mjs"
fi
