#!/bin/sh
# The armhf column's runtime (.deps/armhf-sysroot): tools/sysroot.sh for armhf.
# Usage: tools/armhf-sysroot.sh [SYSROOT]
exec sh "$(dirname "$0")/sysroot.sh" armhf "$@"
