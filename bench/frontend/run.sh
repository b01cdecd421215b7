#!/usr/bin/env bash
# The front end's benchmark in the real window, on a virtual display with a session bus of
# its own. Usage: run.sh <build folder> (tellan-agent-desktop-basemap-bench and
# tellan-service-fixture built there).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export TELLAN_BENCH_PROGRAM="$1/bench/frontend/tellan-agent-desktop-basemap-bench"
export TELLAN_SERVICE_FIXTURE="$1/src/services/tellan-service-fixture"
# The program honours --test-automation only with this set.
export TELLAN_AGENT_WINDOW_TESTS=1
if [ -z "${DISPLAY:-}" ]; then
  exec "$here/../../scripts/virtual-display" -s "-screen 0 1600x1000x24" dbus-run-session -- node "$here/frontend_bench.mjs"
fi
exec dbus-run-session -- node "$here/frontend_bench.mjs"
