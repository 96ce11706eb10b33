# Helpers of the vornc cluster checks, sourced by them. A check defines
# fail MESSAGE (report, clean up and exit) before it calls expect, and
# cleanup (take its cluster down) before it calls pass.

# check_args NAME ARGS...: takes the check's command line, the paths of
# VORN_CLUSTER VORN_MONITOR VORN_SERVER VORNC, into CLUSTER MONITOR SERVER
# VORNC, and makes the check's own directory DIR (/tmp/NAME-XXXXXX) with SOCK,
# where the monitor's control socket will be.
check_args() {
    name=$1
    shift
    if [ "$#" -ne 4 ]; then
        echo "usage: $0 VORN_CLUSTER VORN_MONITOR VORN_SERVER VORNC" >&2
        exit 2
    fi
    CLUSTER=$1
    MONITOR=$2
    SERVER=$3
    VORNC=$4
    DIR=$(mktemp -d "/tmp/$name-XXXXXX") || exit 1
    SOCK=$DIR/monitor.sock
}

# pass: the cluster taken down, its directory removed, and PASS said.
pass() {
    cleanup
    rm -rf "$DIR"
    echo "PASS"
}

# until_ok SECONDS COMMAND...: runs the command every 0.2 s until it succeeds.
until_ok() {
    limit=$(( $1 * 5 ))
    shift
    i=0
    while [ "$i" -lt "$limit" ]; do
        "$@" && return 0
        sleep 0.2
        i=$((i + 1))
    done
    return 1
}

# expect PATTERN OUTPUT: the output holds a line matching the pattern.
expect() {
    echo "$2" | grep -q "$1" || fail "expected '$1', got: $2"
}
