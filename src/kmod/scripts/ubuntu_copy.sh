#!/bin/sh
# Assembles a kernel tree for the running kernel on Debian-family systems:
# the linux-headers directory of this release (links followed), the
# security directory and bounds.h of a matching linux-source tree when one
# is installed. Prints "kernel <directory>"; what could not be copied is
# left out, and the header package search judges the tree.
UNAME="$(uname -r)"
# The release without a trailing "-<flavour>" of lower-case letters, then
# only its first "-" separated field (the upstream version).
VERSION="$(echo "$UNAME" | sed 's/-[a-z]*$//g')"
VERSION="$(echo "$VERSION" | awk -F- '{print $1}')"
SRC="/usr/src/linux-source-${VERSION}"
HEADERS_DIR="/usr/src/linux-headers-$UNAME"

BUILD_DIR="$(mktemp -d /tmp/keldra-tesk.XXXXXX)" || exit 1
if [ -d "$HEADERS_DIR" ]; then
    /bin/cp -Lr "$HEADERS_DIR"/* "$HEADERS_DIR/.config" "$BUILD_DIR" > /dev/null 2>&1
fi
if [ -d "$SRC/security" ]; then
    cp -Lr "$SRC/security" "$BUILD_DIR" > /dev/null 2>&1
fi
# Files of the source tree that a build needs and the headers lack.
NEEDED_FILES="include/linux/bounds.h"
for x in $NEEDED_FILES; do
    if [ -f "$SRC/$x" ]; then
        /bin/cp -L "$SRC/$x" "$BUILD_DIR/$(dirname "$x")" > /dev/null 2>&1
    fi
done
touch "$BUILD_DIR/.deleteme"
echo "kernel $BUILD_DIR"
exit 0
