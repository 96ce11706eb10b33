// Checkpoints of the databases' write-ahead logs beside their writers. A
// commit that leaves the log at its checkpoint size would fold the log back
// into the file inside the commit (writing the pages and syncing the file and
// the log) while the write's answer waits. On the executor's writer threads
// the commit only marks that a checkpoint is due; after the write, once the
// log holds the writers' larger checkpoint size of frames past the thread's
// last fold, the checkpoint goes to one thread of its own, which runs it
// PASSIVE (it waits for no reader and no writer) on a pooled connection of the
// database. Under a steady writer the log is seldom started anew (a fold
// rarely catches the writer up), so its size alone would ask for a fold after
// every commit; once it is four such sizes long, the writer folds it itself
// after its commit, which lets its next write start the log anew.
// Elsewhere, and when that thread is not running, the commit checkpoints
// inside itself as before. A write is durable at its commit (the log's sync)
// either way.
#ifndef VORN_SERVER_STORAGE_WAL_CHECKPOINTER_H
#define VORN_SERVER_STORAGE_WAL_CHECKPOINTER_H

#include <sqlite3.h>

#include "platform/types.h"
#include "server/storage/sql/wal_hook.h"
// After a write on conn (of database dbId and processor mode) committed: a
// checkpoint the commit asked for goes to the checkpoint thread, or runs here
// when that thread is not running.
void checkpointAfterWrite(sqlite3 *conn, s32 dbId, u32 mode);

// Whether a writer's log of logFrames frames, of which the checkpoint thread
// last left foldedFrames in the file, holds the writers' checkpoint size of
// frames past that fold (a log shorter than the fold was started anew).
bool walFoldDue(int logFrames, int foldedFrames);

// The checkpoint thread, started and stopped with the executor: 0 or -1. Stop
// runs the checkpoints still asked for first.
s32 startWalCheckpointer();
void stopWalCheckpointer();

#endif
