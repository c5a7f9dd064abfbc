#!/usr/bin/env bash
# Builds the sample kernel module (service/sample-driver) against a kernel
# tree with the kernel's own build system, and prints the path of the result.
#
# Usage: scripts/build-sample-module.sh <kernel-tree|auto> <out-dir>
#
#   <kernel-tree>  a configured kernel tree or headers tree (one with a
#                  Makefile and .config), or "auto" for the newest
#                  /usr/src/linux-headers-*-<flavour> tree of this machine
#   <out-dir>      where keldra_sample.ko is written (created if missing)
#
# The sources are copied into a fresh temporary directory and built there, so
# the repository is never written to. The build is quiet; when it fails its
# log goes to standard error and the exit status is 1.
set -euo pipefail

readonly me=build-sample-module
readonly module=keldra_sample

fail() {
    echo "$me: $*" >&2
    exit 1
}

[[ $# -eq 2 ]] || {
    echo "usage: $0 <kernel-tree|auto> <out-dir>" >&2
    exit 2
}
tree=$1
out_dir=$2

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src_dir="$script_dir/../service/sample-driver"
for f in Kbuild "$module.c"; do
    [[ -f $src_dir/$f ]] || fail "missing module source $src_dir/$f"
done

# Debian's header packages name their trees after the kernel flavour, which
# differs from the architecture name on some machines.
headers_flavour() {
    local arch
    arch=$(dpkg --print-architecture 2>/dev/null || uname -m)
    case $arch in
        amd64 | x86_64) echo amd64 ;;
        arm64 | aarch64) echo arm64 ;;
        armhf | armv7l) echo armmp ;;
        i386 | i686) echo 686 ;;
        ppc64el | ppc64le) echo powerpc64le ;;
        *) echo "$arch" ;;
    esac
}

if [[ $tree == auto ]]; then
    flavour=$(headers_flavour)
    # Newest version first; only trees that can build modules.
    tree=""
    while IFS= read -r candidate; do
        if [[ -f $candidate/Makefile ]]; then
            tree=$candidate
            break
        fi
    done < <(compgen -G "/usr/src/linux-headers-*-$flavour" | sort -rV)
    [[ -n $tree ]] ||
        fail "no kernel headers found under /usr/src/linux-headers-*-$flavour;" \
            "install them with: apt-get install linux-headers-$flavour"
fi
[[ -f $tree/Makefile ]] || fail "$tree is not a kernel tree (no Makefile there)"

mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/$me.XXXXXX")
new_ko=""
trap 'rm -rf "$work" ${new_ko:+"$new_ko"}' EXIT
work=$(cd "$work" && pwd) # kbuild needs M= absolute
trap 'exit 130' INT
trap 'exit 143' TERM

mkdir "$work/src"
cp "$src_dir/Kbuild" "$src_dir/$module.c" "$work/src/"

if ! make -C "$tree" M="$work/src" modules >"$work/build.log" 2>&1; then
    echo "$me: building $module against $tree failed:" >&2
    cat "$work/build.log" >&2
    exit 1
fi
if [[ ! -f $work/src/$module.ko ]]; then
    echo "$me: the build against $tree made no $module.ko:" >&2
    cat "$work/build.log" >&2
    exit 1
fi

# Copied beside the destination and renamed over it, so a reader never sees
# a half-written module.
new_ko=$(mktemp "$out_dir/.$module.ko.XXXXXX")
cp "$work/src/$module.ko" "$new_ko"
chmod 0644 "$new_ko"
mv -f "$new_ko" "$out_dir/$module.ko"
new_ko=""
echo "$out_dir/$module.ko"
