#!/bin/sh
# Stand-in: empties the listed tables of an existing view file.
# Arguments: view-file table-list (comma separated, one argument)
. "${0%/*}/vorn_stub_lib.sh"
[ $# -eq 2 ] || exit 2
[ -f "$1" ] || exit 1
old_ifs=$IFS
IFS=,
for t in $2; do
    IFS=$old_ifs
    vorn_stub_table_ok "$t" || exit 2
    if sqlite3 "$1" "SELECT 1 FROM sqlite_master WHERE type='table' AND name='$t'" | grep -q 1; then
        sqlite3 "$1" "DELETE FROM \"$t\";" || exit 1
    fi
done
exit 0
