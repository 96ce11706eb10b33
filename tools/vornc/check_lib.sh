# Helpers of the vornc cluster checks, sourced by them. A check defines
# fail MESSAGE (report, clean up and exit) before it calls expect.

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
