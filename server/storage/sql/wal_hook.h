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

// Installed on every connection of the server instead of the automatic
// checkpoint of the same size.
void attachWalCheckpoint(sqlite3 *conn);
// The calling thread's commits leave their checkpoints to the checkpoint
// thread (a writer of the executor) or run them themselves.
void deferWalCheckpoints(bool defer);
// Whether a commit of the calling thread left a checkpoint due since the
// last call; the mark is cleared.
bool takeDueWalCheckpoint();

#endif
