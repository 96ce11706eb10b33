#!/bin/sh
# Stand-in: the member candidates of md200 are the logical disks of the node's
# device table (/etc/zul/vorn_ld_devices.conf: "<id> <device> [<healthy>]"),
# written one id a line to the list file (last argument).
# Arguments: product equipment engine nodes-per-engine node list-file
. "${0%/*}/vorn_stub_lib.sh"
[ $# -eq 6 ] || exit 2
list=$6
table="$VORN_ROOT/etc/zul/vorn_ld_devices.conf"
: > "$list" || exit 1
[ -f "$table" ] || exit 0
while read -r id device rest; do
    case $id in
        ''|'#'*) ;;
        *) printf '%s\n' "$id" ;;
    esac
done < "$table" > "$list" || exit 1
exit 0
