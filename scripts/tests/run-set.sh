#!/usr/bin/env bash
# What scripts/run sets up and builds is what the programs need, and no more: its npm folders
# are no test's, its Debian packages hold no test framework, and a build configured as it
# configures one (TELLAN_BUILD_TESTS=OFF) compiles no test or benchmark source, links only the
# programs and builds their runtime folders. The tree is configured, never built.
# Usage: run-set.sh <scratch folder>
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

run_list=$("$src/scripts/setup" --run --list)
full_list=$("$src/scripts/setup" --list)

# npm: the run set has no folder of a test; the full set has every folder with a lock file.
while read -r folder; do
  case "/$folder/" in
    */tests/* | *-tests/*) fail "scripts/setup --run installs the test folder $folder" ;;
  esac
done < <(sed -n 's/^npm //p' <<<"$run_list")
while read -r lock; do
  folder=${lock%/package-lock.json}
  grep -qxF "npm $folder" <<<"$full_list" || fail "scripts/setup does not install $folder"
done < <(cd "$src" && find . \( -name node_modules -o -path './build*' \) -prune -o -name package-lock.json -print |
  sed 's|^\./||' | grep -v '^package-lock.json$' | sort)

# Debian: the test framework and the benchmarks' library are for the full set only.
for package in libgtest-dev libgmock-dev libbenchmark-dev; do
  grep -qxF "deb $package" <<<"$run_list" && fail "scripts/setup --run installs $package"
  grep -qxF "deb $package" <<<"$full_list" || fail "scripts/setup does not install $package"
done

# The build scripts/run configures.
rm -rf "$scratch"
trap 'rm -rf "$scratch"' EXIT
if ! cmake -S "$src" -B "$scratch" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTELLAN_BUILD_TESTS=OFF \
    >"$scratch.log" 2>&1; then
  cat "$scratch.log" >&2
  rm -f "$scratch.log"
  echo "FAIL: the build of scripts/run does not configure" >&2
  exit 1
fi
rm -f "$scratch.log"
commands=$(cd "$scratch" && ninja -t commands all)
steps=$(wc -l <<<"$commands")

# No source of a tests/ folder or of bench/ is compiled.
while read -r source; do
  fail "the build of scripts/run compiles $source"
done < <(grep -oE ' -c [^ ]+' <<<"$commands" | sed "s|^ -c ||; s|^$src/||" | grep -E '(^|/)(tests|bench|[^/]*-tests)/' || true)

# What it links is the programs and nothing else; every library it makes goes into one of them.
programs="movrel-postgres-mcp/movrel-pg-mcp-svr src/tellan-agent-desktop src/tellan-codex-reaper src/tellan-local-account"
linked=$(grep -oE ' -o [^ ]+' <<<"$commands" | sed 's/^ -o //' | grep -vE '\.o$' | sort -u | xargs)
[ "$linked" = "$programs" ] || fail "the build of scripts/run links [$linked], not [$programs]"
link_lines=$(grep -E " -o ($(tr ' ' '|' <<<"$programs")) " <<<"$commands")
while read -r archive; do
  grep -qF " $archive " <<<"$link_lines" || fail "the build of scripts/run makes $archive, which no program links"
done < <(grep -oE 'ar qc [^ ]+' <<<"$commands" | sed 's/^ar qc //')

# The front end and the database server's runtime folder are built; the other runtime folders
# are assembled when it configures.
grep -q 'build_frontend.cmake' <<<"$commands" || fail "the build of scripts/run does not build the front end"
grep -q 'assemble_runtime.py' <<<"$commands" || fail "the build of scripts/run does not assemble movrel-runtime"
for folder in codex-runtime python-runtime dbhub-runtime document-runtime audio-runtime; do
  [ -f "$scratch/src/$folder/manifest.json" ] || fail "the build of scripts/run has no src/$folder/manifest.json"
done

# The tests' packages are not looked for.
if grep -E '^(GTEST|GMOCK|GTest|benchmark|TILES3D_S2)[A-Za-z_]*:' "$scratch/CMakeCache.txt"; then
  fail "the build of scripts/run looks for the tests' packages"
fi

echo "scripts/run: $steps build steps, linking $linked"
[ "$failures" -eq 0 ]
