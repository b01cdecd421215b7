#!/usr/bin/env bash
# A stored agent turn replayed into the conversation column beside a page that only counts the
# messages, in the real window, on a virtual display with a session bus of its own.
# Usage: run.sh <build folder> (tellan-agent-desktop and tellan-service-fixture built there).
# The bench's home lies in the build folder: Codex's sandbox hides the temporary folder.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "$1" && pwd)"
export TELLAN_BENCH_PROGRAM="$build/src/tellan-agent-desktop"
export TELLAN_SERVICE_FIXTURE="$build/src/services/tellan-service-fixture"
export TELLAN_BENCH_HOME_ROOT="$build/bench/frontend_turn"
mkdir -p "$TELLAN_BENCH_HOME_ROOT"
# The program honours --test-automation only with this set.
export TELLAN_AGENT_WINDOW_TESTS=1
# No accessibility bus: its launcher would keep the output open after the bench ends.
export NO_AT_BRIDGE=1
if [ -z "${DISPLAY:-}" ]; then
  exec "$here/../../scripts/virtual-display" -s "-screen 0 1600x1000x24" dbus-run-session -- node "$here/frontend_turn_bench.mjs"
fi
exec dbus-run-session -- node "$here/frontend_turn_bench.mjs"
