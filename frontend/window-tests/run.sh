#!/usr/bin/env bash
# Runs the window tests: on a virtual display (Xvfb) when there is none, on a session bus of
# their own with an unlocked gnome-keyring in a throw-away home. A Secret Service started on
# demand by that bus would otherwise look for a keyring daemon in the caller's runtime folder
# (one another bus owns, in the full test run) and never answer.
# Usage: run.sh <path of tellan-agent-desktop> <folder for screenshots> [options of node --test,
# such as --test-name-pattern=<scenario>]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export TELLAN_DESKTOP_PROGRAM="$1" TELLAN_WINDOW_ARTEFACTS="$2"
shift 2
mkdir -p "$TELLAN_WINDOW_ARTEFACTS"
home=$(mktemp -d "$(cd "$TELLAN_WINDOW_ARTEFACTS" && pwd)/home.XXXXXX")
# What the run started and left behind (programs whose closed windows only hide, their background
# runtimes, the session's accessibility bus) ends with it: every process carrying this run's
# artefact folder in its environment.
stop_leftovers() {
  local dir pid line
  for dir in /proc/[0-9]*; do
    pid=${dir#/proc/}
    [ "$pid" = "$$" ] && continue
    while IFS= read -r -d '' line; do
      if [ "$line" = "TELLAN_WINDOW_ARTEFACTS=$TELLAN_WINDOW_ARTEFACTS" ]; then
        kill "$pid" 2>/dev/null || true
        break
      fi
    done 2>/dev/null < "$dir/environ" || true
  done
}
trap 'stop_leftovers; rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
# No accessibility bus: its launcher would keep the test's output open after the test ends.
export NO_AT_BRIDGE=1
# The program honours --test-automation only with this set.
export TELLAN_AGENT_WINDOW_TESTS=1
session=(dbus-run-session -- sh -c '
  echo window-test | gnome-keyring-daemon --unlock --replace --daemonize --components=secrets >/dev/null
  tests="$1"; shift
  node --test --test-concurrency=1 --test-force-exit "$@" "$tests"' sh "$here/window.test.mjs" "$@")
# The virtual screen's size: TELLAN_WINDOW_SCREEN (WIDTHxHEIGHT) for a shard that lays the window
# out larger, else 1600x1000.
if [ -z "${DISPLAY:-}" ]; then
  "$here/../../scripts/virtual-display" -s "-screen 0 ${TELLAN_WINDOW_SCREEN:-1600x1000}x24" "${session[@]}"
else
  "${session[@]}"
fi
