// The steps of the write-mode switch: pausing and resuming requests and
// processors, entering write-through or write-back, copying the NVRAM copies
// to the store, moving consensus logs between NVRAM and disk, opening and
// closing store pools, aligning disk versions and writing the dirty flags.
// Server-wide steps take no argument; per-database steps take the id.
#ifndef VORN_SERVER_STORAGE_WRITE_MODE_STEPS_H
#define VORN_SERVER_STORAGE_WRITE_MODE_STEPS_H

#include "platform/types.h"
#include "server/core/vorn_context.h"
#include "server/storage/instance/db_inst.h"

// Server-wide.
s32 hangVornServWriteCacheInst();
s32 resumeVornServWriteCacheInst();
s32 hangAllDbProcessorStep();
s32 wakeupAllDbProcessorStep();
s32 setVornServWt();
s32 setVornServWb();
s32 refreshWriteCacheDiskDbFile();
s32 ntfPaxosHangIo();
s32 ntfPaxosToWt();
s32 ntfPaxosToWb();
s32 initWriteCacheInstDiskConn();
s32 finiWriteCacheInstDiskConn();
s32 setLocalWtDirtyFlag();
s32 setLocalWbDirtyFlag();

// Per database.
s32 hangDbWriteCacheInst(s32 dbId);
s32 resumeDbWriteCacheInst(s32 dbId);
s32 hangDbProcessorStep(s32 dbId);
s32 refreshDbWriteCacheDiskDbFile(s32 dbId);
s32 ntfPaxosInstToWt(s32 dbId);
s32 ntfPaxosInstToWb(s32 dbId);
s32 ntfPaxosInstToWbOfBusinessDb(s32 dbId);
s32 initDbInstDiskConn(s32 dbId);
s32 finiDbInstDiskConn(s32 dbId);
s32 initDbSnapshotVersionOfDisk(s32 dbId);

// Copies of the NVRAM files to the store: the databases of a priority, or one.
s32 syncDbFileToDiskByPrio(u8 priority);
s32 syncDbFileToDiskById(s32 dbId);
// One database: the NVRAM file is copied with an online backup beside the
// store file and renamed over it only once complete, so a failed copy leaves
// the store file as it was. 0 or -1.
s32 syncDbFileToDisk(const DbInstInfo &info);

// One operation on a consensus instance answered into a wait context.
using PaxosMoveFn = s32 (*)(s32 dbId, s32 paxosInstId, WaitContext *context);
// The operation on every disk database that keeps its data or its log in
// NVRAM, waiting for all answers: -1 when one failed, else 0.
s32 procWriteCachePaxosInstSync(PaxosMoveFn fn);
// The operation on one instance, waiting for its answer.
s32 procPaxosInstSync(PaxosMoveFn fn, s32 dbId, s32 paxosInstId);

#endif
