#!/bin/sh
# The core seam check on the real tree and on small trees of one core or
# storage file each: an include from the core into any subsystem's folder is
# refused, and one from storage into a subsystem above it; their own
# neighbours are not, and the exceptions stay as narrow as they are meant.
# Usage: core_seams_test.sh CHECK_SCRIPT SOURCE_TOP
check=$1
top=$2
failed=0

if ! "$check" "$top" >/dev/null; then
    echo "FAIL: the real tree does not pass the check"
    "$check" "$top"
    failed=1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# expected status | file under server/ | line it holds
cases='
1|core/serv_x.cpp|#include "server/storage/instance/db_inst.h"
1|core/serv_x.cpp|#include "server/request/request.h"
1|core/serv_x.cpp|#include "server/replication/repl_env.h"
1|core/serv_x.cpp|#include "server/publish/pub_queue.h"
1|core/serv_x.cpp|#include "server/schema/schema.h"
1|core/serv_x.cpp|#include "server/virtual/vir_db.h"
1|core/serv_x.cpp|#include "server/main/vorn_compose.h"
1|core/serv_x.cpp|#include "server/newsub/newsub.h"
1|core/serv_x.cpp|#include "ballot/paxos.h"
1|core/serv_x.cpp|#include "sentinel/sentinel.h"
1|core/serv_x.h|#include "tools/vornc/vornc.h"
1|core/serv_x_test.cpp|#include "server/storage/instance/db_inst.h"
1|core/mon_x.h|#include "sentinel/sentinel.h"
1|core/serv_x.cpp|x = g_rows[3].fn;
0|core/mon_types.h|#include "sentinel/sentinel.h"
0|core/serv_x.cpp|#include "platform/types.h"
0|core/serv_x.cpp|#include "outside/nodefabric/archive.h"
0|core/serv_x.cpp|#include "server/proto/vorn_log.h"
0|core/serv_x.cpp|#include "server/core/serv_state.h"
0|core/serv_x_test.cpp|#include "server/main/vorn_compose.h"
0|core/serv_x_test_support.h|#include "tools/vornc/vornc.h"
0|core/serv_x_test.cpp|x = g_rows[3].fn;
1|storage/db_x.cpp|#include "server/request/request.h"
1|storage/db_x.h|#include "server/replication/repl_env.h"
1|storage/db_x.cpp|#include "server/schema/schema.h"
0|storage/db_x.cpp|#include "server/core/serv_state.h"
0|storage/db_x.cpp|#include "ballot/paxos.h"
0|storage/db_x_test.cpp|#include "server/request/request.h"
1|storage/part/db_x.cpp|#include "server/request/request.h"
1|storage/part/db_x.h|#include "server/main/vorn_compose.h"
0|storage/part/db_x.cpp|#include "server/storage/other/db_y.h"
0|storage/part/db_x_test.cpp|#include "server/request/request.h"
'
n=0
echo "$cases" | while IFS='|' read -r want file line; do
    [ -n "$want" ] || continue
    n=$((n + 1))
    tree="$work/$n"
    mkdir -p "$tree/server/core" "$(dirname "$tree/server/$file")"
    printf '%s\n' "$line" >"$tree/server/$file"
    "$check" "$tree" >/dev/null 2>&1
    got=$?
    if [ "$got" != "$want" ]; then
        echo "FAIL: $file holding '$line': status $got, expected $want"
        exit 1
    fi
done || failed=1

exit $failed
