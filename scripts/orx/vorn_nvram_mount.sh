#!/bin/sh
# Stand-in: the directory stands for the NVRAM file system.
# Arguments: device mount-point MOUNT|UNMOUNT SAFE|FORCE
. "${0%/*}/vorn_stub_lib.sh"
[ $# -eq 4 ] || exit 2
case "$3" in
    MOUNT) [ -d "$2" ] || mkdir -p "$2" || exit 1 ;;
    UNMOUNT) ;;
    *) exit 2 ;;
esac
exit 0
