#!/bin/sh
# Stand-in: the directory stands for the mounted file system; a mounted
# partition is noted under mounted/, where the mount stand-in lists it.
# Arguments: device mount-point MOUNT NODELAY SAFE|FORCE, or device mount-point UMOUNT [DELAY]
. "${0%/*}/vorn_stub_lib.sh"
[ $# -ge 3 ] || exit 2
marker="$vorn_stub_dir/mounted/${1##*/}"
case "$3" in
    MOUNT) mkdir -p "$2" "$vorn_stub_dir/mounted" || exit 1
           printf '%s %s\n' "$1" "$2" > "$marker" || exit 1 ;;
    UMOUNT) rm -f "$marker" ;;
    *) exit 2 ;;
esac
exit 0
