# Shared part of the stand-in outside scripts of a node's /ORX/script/.
# Each script records its call, fails when the control file asks it to, and
# does the least real thing on a machine without RAID or NVRAM: directories
# stand for partitions.
#
# The root of the node's files is taken from where the script lies
# (<root>/ORX/script/<name>), so the same scripts serve a node (root "") and a
# test's private directory.
#   calls:   <root>/ORX/script/calls.log, one line a call: name and arguments
#   mounted: <root>/ORX/script/mounted/<device name>, one file a partition
#            the mount scripts mounted, holding "<device> <mount point>";
#            an empty one stands for a partition unmounted again
#   failing: <root>/ORX/script/fail.conf, one script name a line (optionally
#            followed by an exit status); a listed script exits with that
#            status (1 by default) after recording its call.
# A script that only stands in under another name passes that name in
# VORN_STUB_NAME, so the record and the control file use it.
# The system-tool stand-ins of <root>/ORX/script/bin/ set VORN_STUB_DIR to
# <root>/ORX/script, so they share its records and control file.
#
# Names and directories come from parameter expansion, never from basename,
# dirname or a command substitution: the server runs some of these scripts
# every tick, and each fork of a shell costs more than the script's own work.
vorn_stub_name=${VORN_STUB_NAME:-${0##*/}}
if [ -z "$VORN_STUB_DIR" ]; then
    case $0 in
        */*) VORN_STUB_DIR=${0%/*} ;;
        *) VORN_STUB_DIR=. ;;
    esac
fi
vorn_stub_dir=$VORN_STUB_DIR
case $vorn_stub_dir in
    /*) ;;
    .) vorn_stub_dir=$PWD ;;
    *) vorn_stub_dir=$PWD/$vorn_stub_dir ;;
esac
VORN_ROOT=${vorn_stub_dir%/ORX/script}
[ "$VORN_ROOT" = "$vorn_stub_dir" ] && VORN_ROOT=""

vorn_stub_record() {
    vorn_stub_line=$vorn_stub_name
    for a in "$@"; do
        vorn_stub_line="$vorn_stub_line $a"
    done
    printf '%s\n' "$vorn_stub_line" >> "$vorn_stub_dir/calls.log"
}

vorn_stub_fail_check() {
    [ -f "$vorn_stub_dir/fail.conf" ] || return 0
    while read -r name status; do
        if [ "$name" = "$vorn_stub_name" ]; then
            exit "${status:-1}"
        fi
    done < "$vorn_stub_dir/fail.conf"
    return 0
}

vorn_stub_record "$@"
vorn_stub_fail_check

# A table name as the view scripts accept it: an identifier.
vorn_stub_table_ok() {
    case "$1" in
        ''|[0-9]*|*[!A-Za-z0-9_]*) return 1 ;;
    esac
    return 0
}
