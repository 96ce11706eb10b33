#include "server/storage/sql/wal_hook.h"

namespace {

thread_local bool t_defer = false;
thread_local int t_duePages = 0;

int onWalCommit(void *, sqlite3 *conn, const char *schema, int pages)
{
    if (pages < VORN_WAL_CHECKPOINT_PAGES) {
        return SQLITE_OK;
    }
    if (t_defer) {
        t_duePages = pages;
        return SQLITE_OK;
    }
    // What the automatic checkpoint does: a failure (busy) is met again at
    // the next commit.
    (void)sqlite3_wal_checkpoint(conn, schema);
    return SQLITE_OK;
}

}  // namespace

void attachWalCheckpoint(sqlite3 *conn) { (void)sqlite3_wal_hook(conn, onWalCommit, nullptr); }

void deferWalCheckpoints(bool defer)
{
    t_defer = defer;
    t_duePages = 0;
}

int takeDueWalCheckpoint()
{
    int pages = t_duePages;
    t_duePages = 0;
    return pages;
}
