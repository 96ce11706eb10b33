#!/bin/sh
# The monitor client library takes from the program that loads it exactly
# these platform functions, and no other platform or server symbol.
set -eu
lib=$1
expected="DBG_Log ZULT_CreateThread ZULT_FreeSub ZULT_GetMilliSecond ZULT_GetNanoSecond ZULT_sleep"
found=$(nm -D --undefined-only "$lib" | awk '{print $NF}' |
        grep -E '^(DBG_|ZULT_|getVornServ|isVornServ|VORN_|vorn)' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$found" != "$expected" ]; then
    echo "platform imports of $lib: '$found'" >&2
    echo "expected: '$expected'" >&2
    exit 1
fi
echo "platform imports: $found"
