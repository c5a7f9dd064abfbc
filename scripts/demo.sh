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
# A module for this machine's kernel: the repository's sample driver, built
# with the kernel's own build system against Debian's headers.
module=$("$repo/scripts/build-sample-module.sh" auto "$base/sample") || {
  echo "demo: the sample module could not be built" >&2
  exit 1
}
echo "Built the sample module $module"
mkdir -p "$base/service/cache" "$base/service/work"
"$buildd" --cache-add "$module" --cache-dir "$base/service/cache" \
  --module-type backupdriver --proc-version /proc/version --name backupdriver.ko || exit 1
"$buildd" --listen 127.0.0.1 --port 0 --port-file "$base/service/port" \
  --cert "$repo/credentials/service.pem" --client-ca "$repo/credentials/ca.pem" \
  --cache-dir "$base/service/cache" --work-dir "$base/service/work" \
  --log "$base/service/log" &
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
step --test-connection --host "$service"
# The module stays in the build directory after the demo.
dest=$(cd "$build" && pwd)/demo-modules
rm -rf "$dest"
step --get-module --binary-only --module-type backupdriver --dest "$dest" --host "$service"
printf -- '--- the build service log:\n'
cat "$base/service/log"
installed="$dest/backupdriver.ko"
if ! [ -f "$installed" ]; then
  echo "demo: no module was installed" >&2
  exit 1
fi
printf -- '--- modinfo of the installed module:\n'
/sbin/modinfo "$installed" | grep -E '^(filename|description|license|vermagic):'
echo "Installed kernel module: $installed"
exit 0
