#!/usr/bin/env bash
# Measures the tool's header packing and upload against the plain command
# line ways, on this machine, and writes the table to bench/RESULTS.md.
#
#   bench/run.sh [BUILD_DIR]      (default: build-bench)
#
# BENCH_RUNS (default 5) sets the measured runs of each way; the ways
# alternate (A, B, A, B, ...) after one unmeasured warm-up run of each.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-bench}
[[ $build = /* ]] || build=$root/$build
runs=${BENCH_RUNS:-5}
(( runs >= 1 && runs <= 50 )) || { echo "BENCH_RUNS must be 1..50" >&2; exit 2; }

tool=$build/src/keldra-setup
buildd=$build/service/keldra-buildd
probe=$build/bench/upload_probe
creds=$root/credentials
for f in "$tool" "$buildd" "$probe"; do
  [[ -x $f ]] || { echo "missing $f (run make bench)" >&2; exit 1; }
done
for p in tar find gzip curl /usr/bin/time; do
  command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }
done

amd64=$(printf '%s\n' /usr/src/linux-headers-*-amd64 | sort -V | tail -n 1)
common=$(printf '%s\n' /usr/src/linux-headers-*-common | sort -V | tail -n 1)
[[ -d $amd64 && -d $common ]] || { echo "no Debian headers trees under /usr/src" >&2; exit 1; }

work=$(mktemp -d /tmp/keldra-bench.XXXXXX)
service_pid=
cleanup() {
  if [[ -n $service_pid ]]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { echo "${EPOCHREALTIME/[.,]/}"; }   # microseconds
# Seconds taken by the command, to the millisecond; fails when it fails.
timed() {
  local start end
  start=$(now)
  "$@" || return 1
  end=$(now)
  printf '%d.%03d' $(((end - start) / 1000000)) $((((end - start) / 1000) % 1000))
}
median() { sort -n | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else printf "%.3f\n", (v[NR/2]+v[NR/2+1])/2}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a/b}'; }
verdict() { awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN {ok = (op == "<=") ? v <= g : v < g; print ok ? "met" : "MISSED"}'; }

# --- header packages -------------------------------------------------------

# The tool's own packing of tree $1 into $2.
pack_tool() {
  rm -f "$2"
  "$tool" --silent --tarball-only "$2" --no-scripts --kernel-dir "$1" >"$work/tool.out" 2>&1 ||
    { cat "$work/tool.out" >&2; return 1; }
}
# The sequential way with the same members: tar, tar -u of the build files,
# then gzip (into $2).
pack_sequential() {
  local tree=$1 out=$2 tarfile=${2%.gz} dirs=() d
  rm -f "$out" "$tarfile"
  for d in ./include ./scripts ./security ./arch; do
    [[ -e $tree/$d ]] && dirs+=("$d")
  done
  (
    cd "$tree" &&
      tar -chf "$tarfile" "${dirs[@]}" &&
      find . -follow \( -name 'Kconfig*' -o -name 'Makefile*' -o -name '.config' \
        -o -name 'Module.symvers' -o -name 'asm-offsets.s' \) -print0 |
      xargs -0 tar -uhf "$tarfile" &&
      gzip "$tarfile"
  )
}

rows=()
bench_tree() {
  local label=$1 tree=$2 goal=$3 i t a=() b=() ma mb r sa sb sr
  pack_tool "$tree" "$work/tool.tar.gz"            # warm-up, unmeasured
  pack_sequential "$tree" "$work/seq.tar.gz"
  for ((i = 0; i < runs; i++)); do
    t=$(timed pack_tool "$tree" "$work/tool.tar.gz") || { echo "tool packing failed" >&2; exit 1; }
    a+=("$t")
    t=$(timed pack_sequential "$tree" "$work/seq.tar.gz") || { echo "tar/gzip failed" >&2; exit 1; }
    b+=("$t")
  done
  gzip -t "$work/tool.tar.gz"
  ma=$(printf '%s\n' "${a[@]}" | median)
  mb=$(printf '%s\n' "${b[@]}" | median)
  r=$(ratio "$ma" "$mb")
  sa=$(stat -c %s "$work/tool.tar.gz")
  sb=$(stat -c %s "$work/seq.tar.gz")
  sr=$(ratio "$sa" "$sb")
  echo "  $label: tool ${a[*]} s; tar+gzip ${b[*]} s" >&2
  if [[ $goal = goal ]]; then
    rows+=("| package, $label | $ma s | $mb s | $r (goal <= 0.25: $(verdict "$r" 0.25 '<=')) | $sa B vs $sb B = $sr (goal <= 1.15: $(verdict "$sr" 1.15 '<=')) |")
  else
    # A small tree: the fixed costs of both ways (start-up, walking the
    # links) outweigh the compression, so the ratio is shown, not judged.
    rows+=("| package, $label | $ma s | $mb s | $r (for information) | $sa B vs $sb B = $sr |")
  fi
}

echo "packing $amd64 ($runs runs each)" >&2
bench_tree "$(basename "$amd64")" "$amd64" info

merged=$work/merged
mkdir -p "$merged"
cp -RL "$common/." "$merged/"
cp -RL "$amd64/." "$merged/"
merged_size=$(du -sh "$merged" | cut -f1)
echo "packing merged tree ($merged_size, $runs runs each)" >&2
bench_tree "merged common+amd64 ($merged_size)" "$merged" goal
rm -rf "$merged"

# --- upload -----------------------------------------------------------------

mkdir -p "$work/cache" "$work/jobs" "$work/prepared"
printf 'prepared module for the benchmark\n' >"$work/prepared/bench.ko"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$work/package.tar.gz"
log=$work/service.log
"$buildd" --port 0 --port-file "$work/port" --cert "$creds/service.pem" \
  --client-ca "$creds/ca.pem" --cache-dir "$work/cache" --work-dir "$work/jobs" \
  --prepared-dir "$work/prepared" --log "$log" &
service_pid=$!
for ((i = 0; i < 100; i++)); do
  [[ -s $work/port ]] && break
  sleep 0.05
done
port=$(cat "$work/port")
release=$(uname -r)

upload_tool() {
  /usr/bin/time -f %M -o "$work/rss" "$probe" "$work/package.tar.gz" \
    --host "127.0.0.1:$port" --module-type backupdriver --silent >"$work/probe.out" 2>&1 ||
    { cat "$work/probe.out" >&2; return 1; }
  cat "$work/rss" >>"$work/rss.all"
}
upload_curl() {
  local code
  # "Expect:" off: the service sends no "100 Continue", and curl would wait
  # a second for it before sending the body.
  code=$(curl -sS -o /dev/null -w '%{http_code}' -H 'Expect:' --cacert "$creds/ca.pem" \
    --cert "$creds/client.pem" --key "$creds/client.pem" \
    -F MAX_FILE_SIZE=450000000 -F arch=2 -F version_major=3 -F beta=0 -F "uname=$release" \
    -F tesk_client=1 -F gen=1 -F nd=1 \
    -F "userfile=@$work/package.tar.gz;filename=test.tar.gz;type=application/x-compressed" \
    "https://127.0.0.1:$port/process.php")
  [[ $code = 302 ]] || { echo "curl got $code" >&2; return 1; }
}

echo "uploading 64 MiB to 127.0.0.1:$port ($runs runs each)" >&2
upload_tool                                          # warm-up, unmeasured
upload_curl
: >"$work/rss.all"
a=() b=()
for ((i = 0; i < runs; i++)); do
  t=$(timed upload_tool) || { echo "tool upload failed" >&2; exit 1; }
  a+=("$t")
  t=$(timed upload_curl) || { echo "curl upload failed" >&2; exit 1; }
  b+=("$t")
done
posts=$(grep -c '"POST /process.php" 302 .* module type 3, ' "$log" || true)
if [[ $posts -ne $((2 * runs + 2)) ]]; then
  echo "service log shows $posts uploads answered 302, expected $((2 * runs + 2)):" >&2
  grep 'process.php' "$log" >&2 || true
  exit 1
fi
ma=$(printf '%s\n' "${a[@]}" | median)
mb=$(printf '%s\n' "${b[@]}" | median)
r=$(ratio "$ma" "$mb")
rss=$(sort -n "$work/rss.all" | tail -n 1)
rss_mb=$(awk -v k="$rss" 'BEGIN {printf "%.1f", k/1024}')
echo "  upload: tool ${a[*]} s; curl ${b[*]} s; peak RSS (KiB) $(tr '\n' ' ' <"$work/rss.all")" >&2
rows+=("| upload 64 MiB, TLS on loopback | $ma s | $mb s | $r (goal <= 1.0: $(verdict "$r" 1.0 '<=')) | tool peak RSS $rss_mb MiB (goal < 16: $(verdict "$rss_mb" 16 '<')) |")

# --- the table ----------------------------------------------------------------

compressor=$(command -v igzip >/dev/null && echo "igzip -3" || echo "gzip -6 (igzip missing)")
{
  echo "# Benchmark results"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "- nproc: $(nproc)"
  echo "- CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "- kernel: $(uname -srm)"
  echo "- build: $build ($(grep -m1 '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" | cut -d= -f2))"
  echo "- runs: $runs measured of each way, alternated, after one warm-up of each; medians shown"
  echo "- tool packing: one pass, $compressor; sequential: tar -chf, find | xargs tar -uhf, gzip"
  echo "- upload: the tool's upload code (bench/upload_probe) against curl -F, same form and client certificate; service log showed 302 (module type 3) for all $posts posts; curl run with -H 'Expect:'"
  echo
  echo "| what | tool (median) | baseline (median) | time ratio | size / memory |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} | tee "$root/bench/RESULTS.md"
