#!/usr/bin/env bash
# Generates the development credentials of the build-service channel:
#   ca.pem       a self-signed CA certificate
#   service.pem  the stand-in build service's private key, then its certificate
#   client.pem   keldra-setup's client private key, then its certificate
#
# Usage: scripts/make-dev-credentials.sh [output-directory]
#        (default: the credentials/ directory at the repository root)
#
# The CA private key lives only in a temporary directory and is discarded when
# this script ends; it is never written to the output directory. So the CA
# cannot sign anything later: every run makes a new CA together with new
# service and client certificates, and all three files must be replaced
# together (and the tool rebuilt where it embeds them).
#
# Only the openssl command is used.
set -euo pipefail

readonly VALIDITY_DAYS=7300

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
out_dir=${1:-"$script_dir/../credentials"}

command -v openssl >/dev/null || {
    echo "make-dev-credentials: the openssl command is missing (apt-get install openssl)" >&2
    exit 1
}
mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)

# Runs a command with its chatter held back; shows it only when it fails.
quietly() {
    local output
    if ! output=$("$@" 2>&1); then
        printf '%s\n' "$output" >&2
        echo "make-dev-credentials: failed: $*" >&2
        return 1
    fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/keldra-credentials.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077

# Certificate Authority: EC P-256, self-signed.
quietly openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
    -out "$work/ca.key"
openssl req -new -x509 -sha256 -days "$VALIDITY_DAYS" \
    -key "$work/ca.key" -subj "/CN=Keldra Development Build Service CA" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -out "$work/ca.pem"

# Signs $work/<name>.csr with the CA, extensions from $work/<name>.ext.
sign_leaf() {
    local name=$1
    quietly openssl x509 -req -sha256 -days "$VALIDITY_DAYS" \
        -in "$work/$name.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
        -CAcreateserial -CAserial "$work/ca.srl" \
        -extfile "$work/$name.ext" -out "$work/$name.crt"
}

# The build service: EC P-256, names the tool may use to reach it locally.
quietly openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 \
    -out "$work/service.key"
openssl req -new -sha256 -key "$work/service.key" -subj "/CN=keldra-build" \
    -out "$work/service.csr"
cat >"$work/service.ext" <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,DNS:keldra-build,IP:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
sign_leaf service

# The tool's client identity: RSA 2048.
quietly openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 \
    -out "$work/client.key"
openssl req -new -sha256 -key "$work/client.key" -subj "/CN=keldra-setup client" \
    -out "$work/client.csr"
cat >"$work/client.ext" <<'EOF'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
sign_leaf client

# Key first, then certificate; PEM output always ends in a newline.
cat "$work/service.key" "$work/service.crt" >"$work/service.pem"
cat "$work/client.key" "$work/client.crt" >"$work/client.pem"

# Check the results before they replace anything.
for leaf in service client; do
    quietly openssl verify -CAfile "$work/ca.pem" "$work/$leaf.crt"
done

# The files are development credentials meant to be committed and read by
# anyone with the repository, hence world-readable. Each is copied beside its
# target and renamed over it, so a reader never sees a half-written file.
for f in ca.pem service.pem client.pem; do
    cp "$work/$f" "$out_dir/.$f.new"
    chmod 0644 "$out_dir/.$f.new"
    mv -f "$out_dir/.$f.new" "$out_dir/$f"
done

echo "New development CA, service and client credentials in $out_dir"
