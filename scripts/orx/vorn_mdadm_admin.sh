#!/bin/sh
# Stand-in: "assembles" md200 by making sure its mount point exists; the
# members chosen by the server are in healthy_devices.list.
# Arguments: device mount-point product equipment engine nodes-per-engine node flags
. "${0%/*}/vorn_stub_lib.sh"
[ $# -eq 8 ] || exit 2
[ -d "$2" ] || mkdir -p "$2" || exit 1
exit 0
