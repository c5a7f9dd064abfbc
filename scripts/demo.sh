#!/usr/bin/env bash
# A short tour of keldra-setup's settings in a scratch base directory.
set -uo pipefail
tool=${1:?usage: demo.sh path/to/keldra-setup}
base=$(mktemp -d /tmp/keldra-demo.XXXXXX)
trap 'rm -rf "$base"' EXIT
mkdir -p "$base/conf/server.allow"
printf 'LocalPort=1167\n' > "$base/conf/agent_config"

step() {
  printf '\n$ keldra-setup %s\n' "$*"
  "$tool" "$@"
  printf '(exit status %d)\n' "$?"
}

echo "keldra-setup demo: settings tour in the scratch base directory $base"
echo "(kernel module retrieval joins this demo once it is available)"
step --version
step --dev-test-paths "$base" --agent-port 8080 --agent-bind-addr 127.0.0.1
step --dev-test-paths "$base" --get-agent-bind-addr
printf '\nconf/agent_config now reads:\n'; cat "$base/conf/agent_config"
step --dev-test-paths "$base" --defaults
step --dev-test-paths "$base" --get-https-port
step --dev-test-paths "$base" --list-keys
step --dev-test-paths "$base" --custom-version 3.12.1-100
exit 0
