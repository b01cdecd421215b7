#!/usr/bin/env bash
# The 3D preview's figures. With a build folder: the 3D view, the program's preview against a
# bare CesiumJS page of the same engine build served by nginx on loopback, in the real window
# on a virtual display with a session bus of its own (tellan-agent-desktop-basemap-test and the
# fixtures built there; the homes, the bare page's files and nginx in the scratch folder). Then,
# and alone without a build folder, the front end's production build (vite, without the type
# check): its time over the rounds, its peak memory, and the sizes of the 3D chunk, the main
# bundle and the engine's static files.
# Usage: run.sh <scratch folder> [rounds, default 5] [build folder]. Pin it yourself (taskset).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
scratch="$1"
rounds="${2:-5}"
if [ -n "${3:-}" ]; then
  build="$(cd "$3" && pwd)"
  mkdir -p "$scratch"
  export TELLAN_BENCH_PROGRAM="$build/src/tellan-agent-desktop-basemap-test"
  export TELLAN_SERVICE_FIXTURE="$build/src/services/tellan-service-fixture"
  export TELLAN_WINDOW_FIXTURE="$build/src/tellan-window-fixture"
  export TELLAN_BENCH_FRONTEND_DIST="$build/src/embedded/frontend-dist"
  export TELLAN_BENCH_SCRATCH="$(cd "$scratch" && pwd)/view"
  export TELLAN_BENCH_ROUNDS="$rounds"
  # The program honours --test-automation only with this set.
  export TELLAN_AGENT_WINDOW_TESTS=1
  # No accessibility bus: its launcher would keep the output open after the bench ends.
  export NO_AT_BRIDGE=1
  if [ -z "${DISPLAY:-}" ]; then
    "$here/../../scripts/virtual-display" -s "-screen 0 1600x1000x24" dbus-run-session -- node "$here/view_bench.mjs"
  else
    dbus-run-session -- node "$here/view_bench.mjs"
  fi
fi
exec node "$here/frontend_3d_bench.mjs" "$scratch" "$rounds"
