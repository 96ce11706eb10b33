// Runs SQL commands on one database in one processor mode, on a context
// holding a pooled connection, or on a connection of its own to a file.
#ifndef VORN_SERVER_STORAGE_DB_CMD_H
#define VORN_SERVER_STORAGE_DB_CMD_H

#include <initializer_list>

#include "platform/types.h"
#include "server/storage/sql/sql_exec.h"

// Runs the commands in order with the same input; the context (result slot
// included) is given to inspect before it is destroyed. -2 when no context
// could be made (no free connection), else the first failure or 0.
template <typename Inspect>
s32 runDbCmds(s32 dbId, u16 mode, std::initializer_list<u64> cmds, void *input, Inspect inspect);
s32 runDbCmds(s32 dbId, u16 mode, std::initializer_list<u64> cmds, void *input = nullptr);
// The processor mode that reads a database: 2 for a non-disk store type, 1
// when it has a cache whose pool is ready, else 0.
u16 getReadProcessorMode(s32 dbId);

template <typename Inspect>
s32 runDbCmds(s32 dbId, u16 mode, std::initializer_list<u64> cmds, void *input, Inspect inspect)
{
    SqlExecContext *context = createSqlExecContext(dbId, mode);
    if (context == nullptr) {
        return -2;
    }
    s32 ret = 0;
    for (u64 cmd : cmds) {
        ret = execSqliteCmd(cmd, input, context);
        if (ret != 0) {
            break;
        }
    }
    inspect(ret, context);
    destorySqlExecContext(context);
    return ret;
}

#endif
