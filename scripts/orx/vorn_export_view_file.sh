#!/bin/sh
# Stand-in: writes the listed tables of the parent database (schema and rows)
# into the temporary file.
# Arguments: parent-file temporary-file table-list (comma separated, one argument)
. "${0%/*}/vorn_stub_lib.sh"
[ $# -eq 3 ] || exit 2
parent=$1 tmp=$2
[ -f "$parent" ] || exit 1
rm -f "$tmp"
old_ifs=$IFS
IFS=,
for t in $3; do
    IFS=$old_ifs
    vorn_stub_table_ok "$t" || exit 2
    sqlite3 -readonly "$parent" ".schema \"$t\"" | grep -q . || exit 1
    sqlite3 "$tmp" "ATTACH '$parent' AS p; $(sqlite3 -readonly "$parent" "SELECT sql FROM sqlite_master WHERE type='table' AND name='$t'");
                    INSERT INTO main.\"$t\" SELECT * FROM p.\"$t\";" || exit 1
done
IFS=$old_ifs
[ -f "$tmp" ] || sqlite3 "$tmp" "PRAGMA user_version=0;" || exit 1
exit 0
