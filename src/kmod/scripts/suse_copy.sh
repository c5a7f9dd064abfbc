#!/bin/sh
# Assembles a kernel tree for the running kernel from SUSE's kernel-source
# directories: the object directory of this kernel flavour, then the source
# files. Prints "kernel <directory>" on success; anything else it prints is
# the reason it failed. A failed copy removes the half-made tree.
UNAME="$(uname -r)"
ARCH="$(uname -i)"
# The release without a trailing "-<flavour>" of lower-case letters.
VERSION="$(echo "$UNAME" | sed 's/-[a-z]*$//g')"
# The flavour: the last "-" separated field of the release.
TYPE="$(echo "$UNAME" | awk -F- '{print $NF}')"
SRC="/usr/src/linux-${VERSION}"
SRCOBJ="/usr/src/linux-${VERSION}-obj/${ARCH}/${TYPE}"

if ! rpm -qa | grep -q "kernel-source-$VERSION"; then
    echo "Cannot find the kernel-source package for your kernel"
    exit 0
fi
if [ ! -d "$SRCOBJ" ] || [ ! -d "$SRC" ]; then
    echo "Unable to find the source directories for your running kernel."
    exit 0
fi

BUILD_DIR="$(mktemp -d /tmp/keldra-tesk.XXXXXX)" || exit 1
if ! cp -r "$SRCOBJ"/. "$BUILD_DIR" || ! cp -r "$SRC"/* "$BUILD_DIR"; then
    rm -rf "$BUILD_DIR"
    exit 1
fi
touch "$BUILD_DIR/.deleteme"
echo "kernel $BUILD_DIR"
exit 0
