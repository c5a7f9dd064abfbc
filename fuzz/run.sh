#!/bin/bash
# Runs every fuzz target for a bounded time and prints, for each, the
# executions and the coverage (cov, ft) of libFuzzer's final stats.
#   fuzz/run.sh <build dir> <seconds per target> [target...]
# New corpus entries go to <build dir>/fuzz-corpus/<target>, crash inputs to
# <build dir>/fuzz-artifacts/; the seeds in fuzz/corpus/<target> are only read.
# Exits 1 when any target failed (a crash, a failed check, a leak).
set -u
build=${1:?usage: fuzz/run.sh <build dir> <seconds> [target...]}
seconds=${2:?usage: fuzz/run.sh <build dir> <seconds> [target...]}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for seeds in "$here"/corpus/*/; do
        targets+=("$(basename "$seeds")")
    done
fi

failed=()
printf '%-16s %12s %8s %8s  %s\n' target executions cov ft result
for target in "${targets[@]}"; do
    binary=$build/fuzz/fuzz_$target
    if [ ! -x "$binary" ]; then
        printf '%-16s %s\n' "$target" "not built: $binary"
        failed+=("$target")
        continue
    fi
    work=$build/fuzz-corpus/$target
    artifacts=$build/fuzz-artifacts
    log=$build/fuzz-logs/$target.log
    mkdir -p "$work" "$artifacts" "$(dirname "$log")"
    # Standard output is closed (-close_fd_mask=1): the tool's own messages
    # would drown libFuzzer's report, which goes to standard error.
    "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -close_fd_mask=1 \
        -artifact_prefix="$artifacts/$target-" \
        "$work" "$here/corpus/$target" >"$log" 2>&1
    status=$?
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    stats=$(grep -E '^#[0-9]+' "$log" | grep -E 'cov: [0-9]+' | tail -n 1)
    cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$stats")
    ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$stats")
    result=ok
    if [ $status -ne 0 ]; then
        result="FAILED (status $status; see $log)"
        failed+=("$target")
    fi
    printf '%-16s %12s %8s %8s  %s\n' "$target" "${executions:-?}" "${cov:-?}" "${ft:-?}" "$result"
done

if [ ${#failed[@]} -ne 0 ]; then
    echo "fuzz targets that failed: ${failed[*]}" >&2
    exit 1
fi
