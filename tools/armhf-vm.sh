#!/bin/sh
# The launcher check on a real 32-bit ARM kernel: tools/vm.sh for armhf.
# Usage: tools/armhf-vm.sh [--suite] MODULE INJECT [WORKDIR] | tools/armhf-vm.sh --prepare
exec sh "$(dirname "$0")/vm.sh" armhf "$@"
