#!/bin/sh
# Stand-in: the directory stands for the mounted file system; a mounted
# partition is noted under mounted/, where the mount stand-in lists it.
# Arguments: device mount-point MOUNT NODELAY SAFE|FORCE, or device mount-point UMOUNT [DELAY]
. "${0%/*}/vorn_stub_lib.sh"
[ $# -ge 3 ] || exit 2
marker="$vorn_stub_dir/mounted/${1##*/}"
case "$3" in
    MOUNT) { [ -d "$2" ] && [ -d "$vorn_stub_dir/mounted" ]; } || mkdir -p "$2" "$vorn_stub_dir/mounted" || exit 1
           printf '%s %s\n' "$1" "$2" > "$marker" || exit 1 ;;
    # Emptied, not removed: the shell does it without starting a program.
    UMOUNT) [ ! -f "$marker" ] || : > "$marker" || exit 1 ;;
    *) exit 2 ;;
esac
exit 0
