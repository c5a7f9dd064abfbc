#!/usr/bin/env bash
# A short tour of keldra-setup's settings in a scratch base directory.
set -uo pipefail
tool=${1:?usage: demo.sh path/to/keldra-setup}
base=$(mktemp -d /tmp/keldra-demo.XXXXXX)
trap 'rm -rf "$base"' EXIT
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
echo "(kernel module retrieval joins this demo once it is available)"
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
exit 0
