#!/usr/bin/env bash
# Measures the tool against the plain command line ways on this machine and
# writes one table to bench/RESULTS.md: header packing, upload and download
# over TLS to the stand-in build service, the settings operations, the port
# probe among many sockets, and the service's own throughput.
#
#   bench/run.sh [BUILD_DIR]      (default: build-bench)
#
# BENCH_RUNS (default 5) sets the measured runs of each way; the ways
# alternate (A, B, A, B, ...) after one unmeasured warm-up run of each.
#
# Everything runs in private mount and network namespaces (unshare -m -n):
# the service listens on that namespace's loopback, and the tool's fixed
# paths (/usr/sbin/keldra/...) are laid out on an overlay over /usr/sbin
# whose changes live in a tmpfs. The outer run checks afterwards that the
# host's /usr/sbin and /etc/buagent are as they were.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-bench}
[[ $build = /* ]] || build=$root/$build
runs=${BENCH_RUNS:-5}
(( runs >= 1 && runs <= 50 )) || { echo "BENCH_RUNS must be 1..50" >&2; exit 2; }

if [[ -z ${KELDRA_BENCH_INNER:-} ]]; then
  command -v unshare >/dev/null || { echo "missing unshare" >&2; exit 1; }
  host_state() {
    local p
    for p in /usr/sbin/keldra /etc/buagent; do
      [[ -e $p ]] && echo "$p exists" || echo "$p absent"
    done
    find /usr/sbin -maxdepth 1 -printf '%f %i %s %T@\n' | sort | md5sum
  }
  before=$(host_state)
  status=0
  KELDRA_BENCH_INNER=1 unshare -m -n "${BASH_SOURCE[0]}" "$build" || status=$?
  after=$(host_state)
  if [[ $before != "$after" ]]; then
    printf 'the host changed during the benchmark:\nbefore:\n%s\nafter:\n%s\n' "$before" "$after" >&2
    exit 1
  fi
  if [[ $status -eq 0 ]]; then
    line="- host check: /usr/sbin entries (names, inodes, sizes, times) unchanged and /usr/sbin/keldra, /etc/buagent still absent after the run"
    echo "$line" >>"$root/bench/RESULTS.md"
    echo "$line"
  fi
  exit "$status"
fi

tool=$build/src/keldra-setup
buildd=$build/service/keldra-buildd
probe=$build/bench/upload_probe
runner=$build/bench/rusage_run
load=$build/bench/service_load
creds=$root/credentials
for f in "$tool" "$buildd" "$probe" "$runner" "$load"; do
  [[ -x $f ]] || { echo "missing $f (run make bench)" >&2; exit 1; }
done
for p in tar find gzip curl sed ls ip /usr/bin/time /bin/netstat /usr/bin/python3 /usr/bin/openssl; do
  command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }
done
# The private network namespace starts with its loopback down.
ip link set lo up

amd64=$(printf '%s\n' /usr/src/linux-headers-*-amd64 | sort -V | tail -n 1)
common=$(printf '%s\n' /usr/src/linux-headers-*-common | sort -V | tail -n 1)
[[ -d $amd64 && -d $common ]] || { echo "no Debian headers trees under /usr/src" >&2; exit 1; }

work=$(mktemp -d /tmp/keldra-bench.XXXXXX)
service_pid=
listeners_pid=
http_pid=
https_pid=
cleanup() {
  local pid
  for pid in "$service_pid" "$listeners_pid" "$http_pid" "$https_pid"; do
    if [[ -n $pid ]]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  # The mounts belong to this namespace and go with it; they are undone
  # first so that the scratch directory can be removed.
  umount /usr/sbin 2>/dev/null || true
  umount "$work/ns" 2>/dev/null || true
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
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b == 0) print "inf"; else printf "%.2f", a/b}'; }
verdict() { awk -v v="$1" -v g="$2" -v op="$3" 'BEGIN {if (v == "inf") {print "MISSED"; exit} ok = (op == "<=") ? v <= g : v < g; print ok ? "met" : "MISSED"}'; }
# Median of column $2 of the rusage_run records in file $1 (wall us, cpu us,
# peak KiB, status), and the largest value of a column.
col_median() { awk -v c="$2" '{print $c}' "$1" | median; }
col_max() { awk -v c="$2" '{print $c}' "$1" | sort -n | tail -n 1; }
us_s() { awk -v u="$1" 'BEGIN {printf "%.3f", u/1e6}'; }
us_ms() { awk -v u="$1" 'BEGIN {printf "%.1f", u/1e3}'; }
kib_mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k/1024}'; }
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

# BENCH_SKIP_PACKING=1 leaves the packing rows out (to try the rest quickly).
if [[ -z ${BENCH_SKIP_PACKING:-} ]]; then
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
fi


# Runs the functions $2 (the tool's way) and $3 (the baseline) alternately,
# each given the file its rusage_run records go to, after one unmeasured
# warm-up of each (none when $4 is "warm": the caller has warmed both up);
# the records end up in $work/$1.a and $work/$1.b.
pair() {
  local name=$1 tool_way=$2 base_way=$3 i
  rm -f "$work/$name.a" "$work/$name.b"
  if [[ ${4:-} != warm ]]; then
    "$tool_way" "$work/warm" || { echo "$name: warm-up of the tool failed" >&2; exit 1; }
    "$base_way" "$work/warm" || { echo "$name: warm-up of the baseline failed" >&2; exit 1; }
  fi
  for ((i = 0; i < runs; i++)); do
    "$tool_way" "$work/$name.a" || { echo "$name: the tool failed" >&2; exit 1; }
    "$base_way" "$work/$name.b" || { echo "$name: the baseline failed" >&2; exit 1; }
  done
  echo "  $name: tool wall/cpu us $(awk '{printf "%s/%s ", $1, $2}' "$work/$name.a");" \
    "baseline $(awk '{printf "%s/%s ", $1, $2}' "$work/$name.b")" >&2
}

# --- the build service --------------------------------------------------------

mkdir -p "$work/cache" "$work/jobs" "$work/prepared" "$work/dest" "$work/ns"
# Overlay upper layers and the tool's settings files live in this tmpfs.
mount -t tmpfs -o size=4g,mode=0700 tmpfs "$work/ns"
printf 'prepared module for the benchmark\n' >"$work/prepared/bench.ko"
# The ready-made module of the download, for this kernel's /proc/version
# (the tool's default module type on an agent host is lumo).
head -c $((40 * 1024 * 1024)) /dev/urandom >"$work/ns/bench.ko"
"$buildd" --cache-add "$work/ns/bench.ko" --module-type lumo --proc-version /proc/version \
  --cache-dir "$work/cache" >/dev/null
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

# --- upload -----------------------------------------------------------------

package=$work/package.tar.gz
upload_tool() {
  "$runner" "$1" "$probe" "$package" --host "127.0.0.1:$port" --module-type backupdriver \
    --silent >"$work/probe.out" 2>&1 || { cat "$work/probe.out" >&2; return 1; }
}
upload_curl() {
  local code
  # "Expect:" off: the service sends no "100 Continue", and curl would wait
  # a second for it before sending the body.
  code=$("$runner" "$1" curl -sS -o /dev/null -w '%{http_code}' -H 'Expect:' \
    --cacert "$creds/ca.pem" --cert "$creds/client.pem" --key "$creds/client.pem" \
    -F MAX_FILE_SIZE=450000000 -F arch=2 -F version_major=3 -F beta=0 -F "uname=$release" \
    -F tesk_client=1 -F gen=1 -F nd=1 \
    -F "userfile=@$package;filename=test.tar.gz;type=application/x-compressed" \
    "https://127.0.0.1:$port/process.php")
  [[ $code = 302 ]] || { echo "curl got $code" >&2; return 1; }
}

posts_before=0
for mib in 64 256; do
  head -c $((mib * 1024 * 1024)) /dev/urandom >"$package"
  echo "uploading $mib MiB to 127.0.0.1:$port ($runs runs each)" >&2
  pair "upload$mib" upload_tool upload_curl
  posts=$(grep -c '"POST /process.php" 302 .* module type 3, ' "$log" || true)
  if [[ $((posts - posts_before)) -ne $((2 * runs + 2)) ]]; then
    echo "service log shows $((posts - posts_before)) uploads answered 302, expected $((2 * runs + 2)):" >&2
    grep 'process.php' "$log" >&2 || true
    exit 1
  fi
  posts_before=$posts
  ma=$(col_median "$work/upload$mib.a" 1)
  mb=$(col_median "$work/upload$mib.b" 1)
  r=$(ratio "$ma" "$mb")
  rss=$(col_max "$work/upload$mib.a" 3)
  crss=$(col_max "$work/upload$mib.b" 3)
  rows+=("| upload $mib MiB, TLS on loopback | $(us_s "$ma") s | $(us_s "$mb") s | $r (goal <= 1.0: $(verdict "$r" 1.0 '<=')) | tool peak RSS $(kib_mib "$rss") MiB (goal < 16: $(verdict "$(kib_mib "$rss")" 16 '<')); curl $(kib_mib "$crss") MiB |")
done
rm -f "$package"

# --- download of a ready-made module ------------------------------------------

# The tool's fixed paths: an overlay over /usr/sbin, changes kept in the
# tmpfs, makes this an agent host (/usr/sbin/keldra/bin/orvix) and, for the
# settings below, a server host too.
mkdir -p "$work/ns/sbin.upper" "$work/ns/sbin.work"
mount -t overlay overlay \
  -o "lowerdir=/usr/sbin,upperdir=$work/ns/sbin.upper,workdir=$work/ns/sbin.work" /usr/sbin
mkdir -p /usr/sbin/keldra/bin /usr/sbin/keldra/conf
printf '#!/bin/sh\n' >/usr/sbin/keldra/bin/orvix
chmod 755 /usr/sbin/keldra/bin/orvix

download_tool() {
  rm -f "$work/dest/bench.ko"
  "$runner" "$1" "$tool" --get-module --dest "$work/dest" --host "127.0.0.1:$port" \
    >"$work/download.out" 2>&1 || { cat "$work/download.out" >&2; return 1; }
  cmp -s "$work/ns/bench.ko" "$work/dest/bench.ko" || { echo "the tool saved another module" >&2; return 1; }
}
download_tool_silent() {
  rm -f "$work/dest/bench.ko"
  "$runner" "$1" "$tool" --get-module --silent --dest "$work/dest" --host "127.0.0.1:$port" \
    >"$work/download.out" 2>&1 || { cat "$work/download.out" >&2; return 1; }
  cmp -s "$work/ns/bench.ko" "$work/dest/bench.ko" || { echo "the tool saved another module" >&2; return 1; }
}
download_curl() {
  local code
  rm -f "$work/dest/curl.ko"
  code=$("$runner" "$1" curl -sS -o "$work/dest/curl.ko" -w '%{http_code}' \
    --cacert "$creds/ca.pem" --cert "$creds/client.pem" --key "$creds/client.pem" \
    "https://127.0.0.1:$port$lookup")
  [[ $code = 200 ]] || { echo "curl got $code" >&2; return 1; }
  cmp -s "$work/ns/bench.ko" "$work/dest/curl.ko" || { echo "curl saved another module" >&2; return 1; }
}

# curl asks for exactly what the tool asked for.
download_tool_silent "$work/warm"
lookup=$(grep -o '"GET /cache-module.php[^"]*' "$log" | tail -n 1 | sed 's/^"GET //')
[[ -n $lookup ]] || { echo "no lookup in the service log" >&2; exit 1; }
download_curl "$work/warm"
echo "downloading 40 MiB: $lookup ($runs runs each)" >&2
pair download download_tool download_curl warm
pair download_silent download_tool_silent download_curl warm
for way in download download_silent; do
  ma=$(col_median "$work/$way.a" 1)
  mb=$(col_median "$work/$way.b" 1)
  r=$(ratio "$ma" "$mb")
  rss=$(col_max "$work/$way.a" 3)
  crss=$(col_max "$work/$way.b" 3)
  what="download 40 MiB ready-made module, TLS on loopback"
  [[ $way = download_silent ]] && what="$what, tool with --silent"
  rows+=("| $what | $(us_s "$ma") s | $(us_s "$mb") s | $r (goal <= 1.0: $(verdict "$r" 1.0 '<=')) | tool peak RSS $(kib_mib "$rss") MiB; curl $(kib_mib "$crss") MiB |")
done
rm -f "$work/dest/"*

# --- settings operations --------------------------------------------------------

printf '#!/bin/sh\n' >/usr/sbin/keldra/bin/orvixserver
chmod 755 /usr/sbin/keldra/bin/orvixserver
conf=/usr/sbin/keldra/conf
mkdir -p "$conf/baseline" "$work/ns/masters"

# Writes the three settings files of $1 lines into $work/ns/masters/$1/:
# the setting each operation changes sits in the middle, every other line
# is a setting of its own.
make_masters() {
  local n=$1 dir=$work/ns/masters/$1
  mkdir -p "$dir"
  awk -v n="$n" 'BEGIN {for (i = 1; i <= n; i++) if (i == int(n/2)) print "LocalPort=1167"; else printf "Option%06d=value of agent setting %06d\n", i, i}' >"$dir/agent_config"
  awk -v n="$n" 'BEGIN {for (i = 1; i <= n; i++) if (i == int(n/2)) print "http-port=80"; else printf "listener.option%06d=value of web setting %06d\n", i, i}' >"$dir/web.properties"
  awk -v n="$n" 'BEGIN {for (i = 1; i <= n; i++) if (i == int(n/2)) print "maxmemory=256"; else printf "server.option%06d=value of server setting %06d\n", i, i}' >"$dir/server.conf"
}
# Fills conf/server.allow with $1 key files.
make_keys() {
  local i
  rm -rf "$conf/server.allow"
  mkdir -p "$conf/server.allow"
  for ((i = 1; i <= $1; i++)); do
    printf 'ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ key %d\n' "$i" >"$conf/server.allow/server-$i.pub"
  done
}
# Both ways start from the same file each run; the copy is not measured.
restore() { cp "$masters/$1" "$conf/$1"; cp "$masters/$1" "$conf/baseline/$1"; }

agent_tool() {
  restore agent_config
  inode_before=$(stat -c %i "$conf/agent_config")
  "$runner" "$1" "$tool" --agent-port 2000 >"$work/op.out" 2>&1 || { cat "$work/op.out" >&2; return 1; }
  grep -qx 'LocalPort=2000 ' "$conf/agent_config" || { echo "agent port not set" >&2; return 1; }
  inode_bak=$(stat -c %i "$conf/agent_config.bak")
}
agent_sed() {
  "$runner" "$1" sed -i 's/^LocalPort=.*/LocalPort=2000 /' "$conf/baseline/agent_config"
}
http_tool() {
  restore web.properties
  "$runner" "$1" "$tool" --http-port 8080 >"$work/op.out" 2>&1 || { cat "$work/op.out" >&2; return 1; }
  grep -qx 'http-port=8080' "$conf/web.properties" || { echo "http port not set" >&2; return 1; }
}
http_sed() {
  "$runner" "$1" sed -i 's/^http-port=.*/http-port=8080/' "$conf/baseline/web.properties"
}
mem_tool() {
  restore server.conf
  "$runner" "$1" "$tool" --set-max-mem 512m >"$work/op.out" 2>&1 || { cat "$work/op.out" >&2; return 1; }
  grep -qx 'maxmemory=512' "$conf/server.conf" || { echo "max memory not set" >&2; return 1; }
}
mem_sed() {
  "$runner" "$1" sed -i 's/^maxmemory=.*/maxmemory=512/' "$conf/baseline/server.conf"
}
keys_tool() {
  "$runner" "$1" "$tool" --list-keys >"$work/op.out" 2>&1 || { cat "$work/op.out" >&2; return 1; }
}
keys_ls() { "$runner" "$1" ls "$conf/server.allow" >/dev/null; }

# One row for the settings operation $1 (label $2, baseline $3), judged on
# CPU time; the memory limit is the file's size plus 8 MiB.
settings_row() {
  local name=$1 label=$2 base=$3 file=$4 extra=${5:-} ca cb wa wb r rss limit size shown
  ca=$(col_median "$work/$name.a" 2)
  cb=$(col_median "$work/$name.b" 2)
  wa=$(col_median "$work/$name.a" 1)
  wb=$(col_median "$work/$name.b" 1)
  rss=$(col_max "$work/$name.a" 3)
  if [[ $base = ls ]]; then
    r=$(ratio "$ca" "$cb")
    rows+=("| $label | CPU $(us_ms "$ca") ms (wall $(us_ms "$wa") ms) | ls: CPU $(us_ms "$cb") ms (wall $(us_ms "$wb") ms) | $r CPU, $(ratio "$wa" "$wb") wall (goal <= 1.2: $(verdict "$r" 1.2 '<=')) | tool peak RSS $(kib_mib "$rss") MiB; ls $(kib_mib "$(col_max "$work/$name.b" 3)") MiB |")
    return
  fi
  size=$(stat -c %s "$file")
  limit=$((size / 1024 + 8192))
  shown=$(awk -v b="$size" 'BEGIN {if (b < 1048576) printf "%.1f KiB", b / 1024; else printf "%.1f MiB", b / 1048576}')
  r=$(ratio "$ca" "$cb")
  rows+=("| $label | CPU $(us_ms "$ca") ms (wall $(us_ms "$wa") ms) | $base: CPU $(us_ms "$cb") ms (wall $(us_ms "$wb") ms) | $r (goal <= 1.5: $(verdict "$r" 1.5 '<=')) | tool peak RSS $(kib_mib "$rss") MiB (goal <= file $shown + 8 MiB: $(verdict "$rss" "$limit" '<='))$extra; sed $(kib_mib "$(col_max "$work/$name.b" 3)") MiB |")
}

for lines in 20 200000; do
  make_masters "$lines"
  masters=$work/ns/masters/$lines
  keys=$((lines == 20 ? 20 : 10000))
  make_keys "$keys"
  restore agent_config
  restore web.properties
  restore server.conf
  echo "settings at $lines lines, $keys keys ($runs runs each)" >&2
  pair "agent$lines" agent_tool agent_sed
  if [[ $inode_bak = "$inode_before" ]]; then
    backup="; backup: the old file itself (link or rename)"
  else
    backup="; backup: a new file (copy), goal MISSED"
  fi
  settings_row "agent$lines" "--agent-port, $lines lines" "sed -i" "$masters/agent_config" "$backup"
  pair "http$lines" http_tool http_sed
  settings_row "http$lines" "--http-port (runs netstat -anp), $lines lines" "sed -i" "$masters/web.properties"
  pair "mem$lines" mem_tool mem_sed
  settings_row "mem$lines" "--set-max-mem, $lines lines" "sed -i" "$masters/server.conf"
  pair "keys$lines" keys_tool keys_ls
  settings_row "keys$lines" "--list-keys, $keys keys (the tool lists at most 2,048)" ls ""
done

# --- port probe among 5,000 sockets ------------------------------------------------

masters=$work/ns/masters/20
restore web.properties
/usr/bin/python3 "$root/bench/listeners.py" 5000 "$work/listening" &
listeners_pid=$!
for ((i = 0; i < 200; i++)); do
  [[ -s $work/listening ]] && break
  sleep 0.05
done
[[ -s $work/listening ]] || { echo "the listening sockets did not come up" >&2; exit 1; }
sockets=$(/bin/netstat -an | grep -c '^tcp .* LISTEN' || true)
echo "port probe among $sockets listening sockets ($runs runs each)" >&2
netstat_alone() { "$runner" "$1" /bin/netstat -anp >/dev/null 2>&1; }
pair probe http_tool netstat_alone
ma=$(col_median "$work/probe.a" 1)
mb=$(col_median "$work/probe.b" 1)
rows+=("| --http-port with $sockets listening sockets | $(us_s "$ma") s (CPU $(us_s "$(col_median "$work/probe.a" 2)") s) | netstat -anp: $(us_s "$mb") s (CPU $(us_s "$(col_median "$work/probe.b" 2)") s) | $(ratio "$ma" "$mb") (for information) | tool peak RSS $(kib_mib "$(col_max "$work/probe.a" 3)") MiB (includes netstat) |")
kill "$listeners_pid" 2>/dev/null || true
wait "$listeners_pid" 2>/dev/null || true
listeners_pid=

# --- key fetch ------------------------------------------------------------------

# A server's public key page over HTTP (Python's http.server) and HTTPS
# (openssl s_server -WWW with the service's certificate), both on loopback:
# the tool's --get-key against curl fetching the same page.
keypages=$work/keypages
mkdir -p "$keypages"
/usr/bin/openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/key.pem" 2>/dev/null
{ echo "Orvix Server public key"; /usr/bin/openssl pkey -in "$work/key.pem" -pubout; } >"$keypages/public_info"
(cd "$keypages" && exec /usr/bin/python3 -m http.server 8080 --bind 127.0.0.1 >/dev/null 2>&1) &
http_pid=$!
(cd "$keypages" && exec /usr/bin/openssl s_server -quiet -WWW -accept 127.0.0.1:8443 \
  -cert "$creds/service.pem" -key "$creds/service.pem" >/dev/null 2>&1) &
https_pid=$!
for ((i = 0; i < 100; i++)); do
  curl -sf -o /dev/null http://127.0.0.1:8080/public_info &&
    curl -skf -o /dev/null https://127.0.0.1:8443/public_info && break
  sleep 0.05
done
rm -rf "$conf/server.allow"
mkdir -p "$conf/server.allow"
key_tool() {
  "$runner" "$1" "$tool" --get-key "$key_address" >"$work/op.out" 2>&1 || { cat "$work/op.out" >&2; return 1; }
  grep -q "successfully installed" "$work/op.out" || { cat "$work/op.out" >&2; return 1; }
}
key_curl() { "$runner" "$1" curl -sSk -o "$work/curl.key" "$key_page"; }
for way in http https; do
  if [[ $way = http ]]; then
    key_address=127.0.0.1:8080 key_page=http://127.0.0.1:8080/public_info
  else
    key_address=https://127.0.0.1:8443 key_page=https://127.0.0.1:8443/public_info
  fi
  echo "key fetch over $way ($runs runs each)" >&2
  pair "key$way" key_tool key_curl
  cmp -s "$keypages/public_info" "$work/curl.key" || { echo "curl fetched another page" >&2; exit 1; }
  ma=$(col_median "$work/key$way.a" 1)
  mb=$(col_median "$work/key$way.b" 1)
  r=$(ratio "$ma" "$mb")
  rows+=("| --get-key over ${way^^} on loopback | $(us_ms "$ma") ms | curl: $(us_ms "$mb") ms | $r (keep <= 1.0: $(verdict "$r" 1.0 '<=')) | tool peak RSS $(kib_mib "$(col_max "$work/key$way.a" 3)") MiB; curl $(kib_mib "$(col_max "$work/key$way.b" 3)") MiB |")
done
kill "$http_pid" "$https_pid" 2>/dev/null || true
wait "$http_pid" "$https_pid" 2>/dev/null || true
http_pid= https_pid=

# --- the service's throughput ----------------------------------------------------------

# CPU seconds the service has used so far (user + system).
service_cpu() { awk -v t="$(getconf CLK_TCK)" '{printf "%.2f", ($14 + $15) / t}' "/proc/$service_pid/stat"; }
# Busy and total jiffies of all cores so far, from /proc/stat.
machine_cpu() { awk '/^cpu / {t = 0; for (i = 2; i <= NF; i++) t += $i; print t - $5 - $6, t}' /proc/stat; }
# Runs the load program with $@ and leaves its line in $load_line, the
# service's CPU seconds during it in $load_service_cpu and the share of the
# machine's cores busy (with anything) in $load_machine_busy.
run_load() {
  local before after mb ma
  before=$(service_cpu)
  mb=$(machine_cpu)
  load_line=$("$load" "$port" "$creds/ca.pem" "$creds/client.pem" "$@") ||
    { echo "service_load failed: $load_line" >&2; exit 1; }
  ma=$(machine_cpu)
  after=$(service_cpu)
  load_service_cpu=$(awk -v a="$before" -v b="$after" 'BEGIN {printf "%.2f", b - a}')
  load_machine_busy=$(awk -v b="$mb" -v a="$ma" 'BEGIN {split(b, x, " "); split(a, y, " "); printf "%.0f", 100 * (y[1] - x[1]) / (y[2] - x[2])}')
  echo "  load $*: $load_line service_cpu=$load_service_cpu machine_busy=$load_machine_busy%" >&2
}
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$load_line"; }
# What bounds a load: service and clients share the machine's cores (with
# whatever else runs there), so when the cores were full for the whole
# run, the CPU is the limit, and the CPU time shows where it went.
bound() {
  awk -v s="$load_service_cpu" -v c="$(field client_cpu)" -v w="$(field seconds)" -v n="$(nproc)" \
    -v busy="$load_machine_busy" -v r="$(field requests)" -v what="$1" \
    'BEGIN {printf "cores %d%% busy, %.0f%% of them by this load, the rest other work (service %.2f s CPU = %.1f ms per request, clients %.2f s): %s", busy, 100 * (s + c) / (n * w), s, 1000 * s / r, c, (busy >= 90) ? "bounded by the CPU; its work is " what : "not CPU-bound"}'
}
missing='/cache-module.php?md5=00000000000000000000000000000000&go=1&cmajor=4&nd=1&beta=0'
echo "service throughput" >&2
run_load 5 2 "$missing"                      # warm-up, unmeasured
run_load 50 10 "$missing"
rows+=("| service: lookups (not cached), 50 clients, full TLS handshake each | $(field per_second) lookups/s ($(field requests) in $(field seconds) s) | | (for information) | $(bound "mostly the TLS handshakes (ECDSA P-256 + key exchange on both ends)") |")
run_load 20 1 "$lookup" 41943040
rows+=("| service: cached 40 MiB module to 20 clients at once | $(field seconds) s for all | | (for information) | $(awk -v b="$(field bytes)" -v s="$(field seconds)" 'BEGIN {printf "%.0f MiB/s in all", b / s / 1048576}'); $(bound "the TLS record encryption and decryption of $(($(field bytes) / 1048576)) MiB; the module is read from the page cache") |")

# --- the table ----------------------------------------------------------------

compressor=$(command -v igzip >/dev/null && echo "igzip -3" || echo "gzip -6 (igzip missing)")
{
  echo "# Benchmark results"
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M:%S UTC')"
  echo "- nproc: $(nproc)"
  echo "- CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "- load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine makes the timings noisy)"
  echo "- kernel: $(uname -srm)"
  echo "- build: $build ($(grep -m1 '^CMAKE_BUILD_TYPE' "$build/CMakeCache.txt" | cut -d= -f2))"
  echo "- runs: $runs measured of each way, alternated, after one warm-up of each; medians shown; peak RSS is the largest of the measured runs"
  echo "- everything ran in private mount and network namespaces: the service on their loopback, the tool's /usr/sbin/keldra on an overlay whose changes stayed in a tmpfs"
  echo "- tool packing: one pass, $compressor; sequential: tar -chf, find | xargs tar -uhf, gzip"
  echo "- upload: the tool's upload code (bench/upload_probe) against curl -F, same form and client certificate; the service log showed 302 (module type 3) for every post; curl run with -H 'Expect:'"
  echo "- download: the real keldra-setup --get-module --dest (agent host on the overlay, this kernel's /proc/version) against curl -o fetching the same lookup ($lookup) with the same client certificate; both files compared with the cached module after every run"
  echo "- key fetch: the real keldra-setup --get-key (agent host on the overlay) against curl fetching the same /public_info page, over HTTP from Python's http.server and over HTTPS from openssl s_server -WWW on loopback"
  echo "- settings: the real keldra-setup against sed -i / ls on copies of the same file in the same directory (tmpfs), both restored before every run; CPU is user + system time of the command and its children (wait4), peak RSS likewise"
  echo
  echo "| what | tool (median) | baseline (median) | ratio | size / memory |"
  echo "|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} | tee "$root/bench/RESULTS.md"
