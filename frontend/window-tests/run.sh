#!/usr/bin/env bash
# Runs the window tests: on a virtual display (Xvfb) when there is none, with a session bus
# of its own. Usage: run.sh <path of tellan-agent-desktop> <folder for screenshots>
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export TELLAN_DESKTOP_PROGRAM="$1" TELLAN_WINDOW_ARTEFACTS="$2"
mkdir -p "$TELLAN_WINDOW_ARTEFACTS"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- node --test --test-concurrency=1 "$here/window.test.mjs"
fi
exec dbus-run-session -- node --test --test-concurrency=1 "$here/window.test.mjs"
