#!/usr/bin/env bash
# Runs the end-to-end suite once with every run of keldra-setup under
# Valgrind's memcheck, from a build without sanitizers (they cannot be
# combined with Valgrind). Fails when a test fails or memcheck reports an
# error in any run; each report is printed.
#
#   scripts/test-valgrind.sh [BUILD_DIR]     (default: build-valgrind)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-valgrind}
[[ $build = /* ]] || build=$root/$build
jobs=${JOBS:-$(nproc)}

command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DKELDRA_SANITIZE=OFF >/dev/null
cmake --build "$build" -j "$jobs"

logs=$build/valgrind-logs
rm -rf "$logs"
mkdir -p "$logs"
# Quiet: a log holds only what memcheck found, so an empty log is a clean run.
valgrind=$(command -v valgrind)
export KELDRA_TOOL_WRAPPER="$valgrind --quiet --error-exitcode=97 --leak-check=full \
--errors-for-leak-kinds=definite --log-file=$logs/%p.log"

# Left out: the tests that time the tool against its own bounds (hostile
# peers, quiet services) or run it hundreds of times against the clock
# (kill loops, the soak). Under memcheck every run is many times slower, so
# they would fail on time, not on memory; the runs they make are of the same
# code paths the rest of the suite takes. Also left out: the test that hides
# /usr/bin, where valgrind itself lives.
left_out='HostilePeers|ReachingTheServiceEndsWithinItsBound|QuietServicesAreGivenUpOn|Kill|ModuleSoak'
left_out+='|PortProbe.WithoutNetstatEveryPortIsFree'

status=0
(cd "$build" && ctest -L e2e -E "$left_out" -j "$jobs" --timeout 1200 --output-on-failure) || status=$?

runs=$(find "$logs" -name '*.log' | wc -l)
found=0
for log in "$logs"/*.log; do
  [[ -s $log ]] || continue
  found=$((found + 1))
  echo "=== memcheck: $log" >&2
  cat "$log" >&2
done
echo "memcheck: $runs runs of keldra-setup, $found with errors" >&2
if ((runs == 0)); then
  echo "no run of keldra-setup went through memcheck" >&2
  exit 1
fi
((found == 0 && status == 0))
