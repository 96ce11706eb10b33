#!/bin/sh
# Stand-in: the directory stands for the mounted file system.
# Arguments: device mount-point MOUNT NODELAY SAFE|FORCE, or device mount-point UMOUNT [DELAY]
. "$(dirname "$0")/vorn_stub_lib.sh"
[ $# -ge 3 ] || exit 2
case "$3" in
    MOUNT) mkdir -p "$2" || exit 1 ;;
    UMOUNT) ;;
    *) exit 2 ;;
esac
exit 0
