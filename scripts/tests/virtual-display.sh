#!/usr/bin/env bash
# Runs started at the same moment each get a display of their own that takes their cookie and
# no one else's; a run ends with its command's status, its server with it, and leaves nothing
# behind; a server that cannot start is said so.
# Usage: virtual-display.sh <scratch folder>
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
rm -rf "$scratch"
mkdir -p "$scratch/tmp"
export TMPDIR="$scratch/tmp"

# Each run draws on its display with its cookie, and is refused without it.
runs=16
check='import -window root png:"$0" && ! XAUTHORITY=/dev/null import -window root png:/dev/null 2>/dev/null &&
  echo "$DISPLAY"'
for i in $(seq "$runs"); do
  "$src/scripts/virtual-display" -s "-screen 0 320x200x24" sh -c "$check" "$scratch/shot-$i.png" \
    >"$scratch/run-$i.out" 2>"$scratch/run-$i.err" &
done
for i in $(seq "$runs"); do
  wait -n || fail "a run failed"
done
for i in $(seq "$runs"); do
  [ -s "$scratch/shot-$i.png" ] || fail "run $i drew nothing: $(cat "$scratch/run-$i.err")"
done
displays=$(cat "$scratch"/run-*.out | sort)
[ "$(wc -l <<<"$displays")" -eq "$runs" ] || fail "not every run named its display: $displays"
[ -z "$(uniq -d <<<"$displays")" ] || fail "two runs shared a display: $(uniq -d <<<"$displays")"

status=0
"$src/scripts/virtual-display" sh -c 'exit 7' || status=$?
[ "$status" -eq 7 ] || fail "the command's status 7 came back as $status"

# A caller that blocks the stop signals (as the test programs do) still sees the run end, and
# its server with it.
status=0
server_of_run='for stat in /proc/[0-9]*/stat; do
  read -r pid name state parent rest <"$stat" || continue
  if [ "$parent" = "$PPID" ] && [ "$name" = "(Xvfb)" ]; then echo "$pid"; fi
done'
timeout -k 5 30 env --block-signal=INT,TERM "$src/scripts/virtual-display" sh -c "$server_of_run" \
  >"$scratch/server.pid" || status=$?
[ "$status" -eq 0 ] || fail "a run from a caller blocking the stop signals ended with $status"
server=$(cat "$scratch/server.pid")
[ -n "$server" ] || fail "the run did not find its server"
if [ -n "$server" ] && kill -0 "$server" 2>/dev/null; then
  fail "the server $server outlived its run"
  kill -KILL "$server"
fi

status=0
"$src/scripts/virtual-display" -s "-screen 0 nonsense" true 2>"$scratch/bad.err" || status=$?
[ "$status" -eq 1 ] || fail "a server that cannot start ended the run with $status"
grep -q "Xvfb did not start" "$scratch/bad.err" || fail "a server that cannot start was not said: $(cat "$scratch/bad.err")"

left=$(ls -A "$scratch/tmp")
[ -z "$left" ] || fail "runs left $left"

if [ "$failures" -gt 0 ]; then exit 1; fi
rm -rf "$scratch"
echo "virtual-display: $runs runs at once, each on a display of its own"
