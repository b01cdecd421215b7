#!/usr/bin/env bash
# The 3D preview's build figures: the time of the front end's production build (vite, without
# the type check) over several rounds, its peak memory, and the sizes of the 3D chunk, the main
# bundle and the engine's static files. Usage: run.sh <scratch folder> [rounds, default 5].
# Pin it yourself (taskset): the build runs on the cores it is given.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec node "$here/frontend_3d_bench.mjs" "$1" "${2:-5}"
