#!/bin/sh
# Stand-in: loads every table of the temporary file into the view file,
# creating the tables the view file lacks.
# Arguments: view-file temporary-file
. "${0%/*}/vorn_stub_lib.sh"
[ $# -eq 2 ] || exit 2
view=$1 tmp=$2
[ -f "$tmp" ] || exit 1
for t in $(sqlite3 -readonly "$tmp" "SELECT name FROM sqlite_master WHERE type='table'"); do
    vorn_stub_table_ok "$t" || exit 2
    if ! sqlite3 "$view" "SELECT 1 FROM sqlite_master WHERE type='table' AND name='$t'" | grep -q 1; then
        sqlite3 "$view" "$(sqlite3 -readonly "$tmp" "SELECT sql FROM sqlite_master WHERE type='table' AND name='$t'");" || exit 1
    fi
    sqlite3 "$view" "ATTACH '$tmp' AS src; INSERT INTO main.\"$t\" SELECT * FROM src.\"$t\";" || exit 1
done
exit 0
