#!/usr/bin/env bash
# A short tour of keldra-setup: its settings in a scratch base directory,
# then a kernel module retrieved from the stand-in build service running on
# loopback.
set -uo pipefail
build=${1:?usage: demo.sh path/to/build-directory}
tool=$build/src/keldra-setup
buildd=$build/service/keldra-buildd
repo=$(cd "$(dirname "$0")/.." && pwd)
base=$(mktemp -d /tmp/keldra-demo.XXXXXX)
service_pid=
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  rm -rf "$base"
}
trap cleanup EXIT
mkdir -p "$base/conf/server.allow"
printf 'LocalPort=1167\n' > "$base/conf/agent_config"
printf '# server settings\nmaxmemory=512m\n' > "$base/conf/server.conf"

step() {
  printf '\n$ keldra-setup %s\n' "$*"
  "$tool" "$@"
  printf '(exit status %d)\n' "$?"
}
show() {
  printf -- '--- %s:\n' "$1"
  cat "$base/$1"
}

echo "keldra-setup demo: settings tour in the scratch base directory $base"
step --version
step --dev-test-paths "$base" --agent-port 8080 --agent-bind-addr 127.0.0.1 --agent-debug true
show conf/agent_config
step --dev-test-paths "$base" --get-agent-bind-addr
step --dev-test-paths "$base" --agent-port 70000
step --dev-test-paths "$base" --defaults
step --dev-test-paths "$base" --https-port 8443 --http-port 8080 --silent
show conf/web.properties
step --dev-test-paths "$base" --get-https-port
step --dev-test-paths "$base" --user admin --pass s3cret --silent
step --dev-test-paths "$base" --set-max-mem 256m
show conf/server.conf
key=$(openssl genpkey -algorithm ed25519 2>/dev/null | openssl pkey -pubout 2>/dev/null)
printf '\n(the public key below comes from standard input)'
step --dev-test-paths "$base" --stdin-key --key-filename backup1 <<<"$key"
step --dev-test-paths "$base" --list-keys --remove-key backup1
step --dev-test-paths "$base" --remove-key ../agent_config

printf '\n=== Kernel module retrieval from the local build service\n'
# Debian's kernel headers package gives a real kernel tree to build for.
tree=$(ls -d /usr/src/linux-headers-*-"$(dpkg --print-architecture)" 2>/dev/null | tail -1)
if [ -z "$tree" ]; then
  echo "demo: no kernel headers under /usr/src (apt-get install linux-headers-$(dpkg --print-architecture))" >&2
  exit 1
fi
release=$(sed -n 's/^#define UTS_RELEASE "\(.*\)"$/\1/p' "$tree/include/generated/utsrelease.h")
echo "Kernel tree: $tree (release $release)"

# The build user of the service must reach its work directory.
chmod 0711 "$base"
mkdir -p "$base/service/cache" "$base/service/work"
"$buildd" --listen 127.0.0.1 --port 0 --port-file "$base/service/port" \
  --cert "$repo/credentials/service.pem" --client-ca "$repo/credentials/ca.pem" \
  --cache-dir "$base/service/cache" --work-dir "$base/service/work" \
  --module-source "$repo/service/sample-driver" --log "$base/service/log" &
service_pid=$!
for _ in $(seq 100); do
  [ -s "$base/service/port" ] && break
  sleep 0.1
done
if ! [ -s "$base/service/port" ]; then
  echo "demo: the build service did not start:" >&2
  cat "$base/service/log" >&2
  exit 1
fi
service="127.0.0.1:$(cat "$base/service/port")"
echo "keldra-buildd is serving on $service"

# The tool reports the running kernel by its /proc/version line. When the
# machine runs another kernel than the headers' (a container, say), the
# tool is shown a version line of the headers' release instead, in a mount
# namespace of its own, so that the module it gets is one the service may
# keep in its cache for that kernel.
as_kernel=()
if [ "$(uname -r)" != "$release" ]; then
  printf 'Linux version %s (demo) #1 SMP PREEMPT_DYNAMIC Debian\n' "$release" > "$base/proc-version"
  echo "This machine runs kernel $(uname -r); the tool is shown kernel $release."
  as_kernel=(unshare -m --propagation private /bin/sh -c 'mount --bind "$0" /proc/version && exec "$@"' "$base/proc-version")
fi
module_step() {
  printf '\n$ keldra-setup %s\n' "$*"
  "${as_kernel[@]}" "$tool" "$@"
  printf '(exit status %d)\n' "$?"
}

step --test-connection --host "$service"
# The module stays in the build directory after the demo.
dest=$(cd "$build" && pwd)/demo-modules
rm -rf "$dest"
echo
echo "First: no module for this kernel yet, so the headers are packed, uploaded and built."
module_step --get-module --module-type backupdriver --no-scripts --kernel-dir "$tree" \
  --dest "$dest" --host "$service"
first=$(md5sum < "$dest/backupdriver.ko" 2>/dev/null)
rm -f "$dest/backupdriver.ko"
echo
echo "Again: now the service has the module in its cache."
module_step --get-module --binary-only --module-type backupdriver --dest "$dest" --host "$service"
printf -- '--- the build service log:\n'
cat "$base/service/log"
installed="$dest/backupdriver.ko"
if ! [ -f "$installed" ]; then
  echo "demo: no module was installed" >&2
  exit 1
fi
if [ "$(md5sum < "$installed")" != "$first" ]; then
  echo "demo: the cached module differs from the built one" >&2
  exit 1
fi
printf -- '--- modinfo of the installed module:\n'
/sbin/modinfo "$installed" | grep -E '^(filename|name|description|license|vermagic):'
echo "Installed kernel module: $installed"
exit 0
