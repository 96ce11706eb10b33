#!/bin/sh
# Stand-in: the system disks of this node, one "/dev/<name>" a line, from
# <root>/ORX/script/sys_disks.conf when it exists (none otherwise).
# Arguments: product engine nodes-per-engine node list-file
. "${0%/*}/vorn_stub_lib.sh"
[ $# -eq 5 ] || exit 2
list=$5
if [ -f "$vorn_stub_dir/sys_disks.conf" ]; then
    while IFS= read -r line || [ -n "$line" ]; do
        printf '%s\n' "$line"
    done < "$vorn_stub_dir/sys_disks.conf" > "$list" || exit 1
else
    : > "$list" || exit 1
fi
exit 0
