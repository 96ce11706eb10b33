// The commit hook of the databases' write-ahead logs. A commit that leaves
// the log at its checkpoint size folds the log back into the file; on a
// thread that defers its checkpoints (a writer of the executor) the commit
// only marks the checkpoint due, and the checkpoint thread
// (wal_checkpointer.h) runs it after the write.
#ifndef VORN_SERVER_STORAGE_WAL_HOOK_H
#define VORN_SERVER_STORAGE_WAL_HOOK_H

#include <sqlite3.h>

// The log size, in pages, at which a commit asks for a checkpoint.
constexpr int VORN_WAL_CHECKPOINT_PAGES = 100;
// The log size at which a writer's commit hands a checkpoint to the
// checkpoint thread (SQLite's own default size). Under many writers each
// commit of a batch touches pages all over the tree: at 100 pages a
// checkpoint followed nearly every commit, each writing pages the next
// commits write again and syncing the file and the log beside the writer's
// own sync. Folded ten times less often, a page rewritten by several commits
// is written to the file once.
constexpr int VORN_WAL_DEFERRED_CHECKPOINT_PAGES = 1000;
// The log size at which a writer folds the log itself after its commit. The
// thread's folds seldom catch a steady writer up, so the log would never be
// started anew and would only grow; folded by the database's only writer
// between two of its writes, every frame reaches the file and the next write
// starts the log from its first frame.
constexpr int VORN_WAL_WRITER_FOLD_PAGES = 4 * VORN_WAL_DEFERRED_CHECKPOINT_PAGES;

// Installed on every connection of the server instead of the automatic
// checkpoint of the same size.
void attachWalCheckpoint(sqlite3 *conn);
// The calling thread's commits leave their checkpoints to the checkpoint
// thread (a writer of the executor) or run them themselves.
void deferWalCheckpoints(bool defer);
// The log size, in pages, a commit of the calling thread left at or past the
// checkpoint size since the last call, else 0; the mark is cleared.
int takeDueWalCheckpoint();

#endif
