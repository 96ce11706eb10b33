// Copies of a database's snapshot between its NVRAM copy and its disk copy,
// in the NVRAM write-cache start modes: the newer copy replaces the older
// one, through a backup file, before the node serves the database.
#ifndef VORN_SERVER_REPLICATION_SNAPSHOT_COPY_H
#define VORN_SERVER_REPLICATION_SNAPSHOT_COPY_H

#include "platform/types.h"

// The two roots the copies live under: "<root>/<name>_<importSeq>/<name>".
struct SnapshotCopyRoots {
    const char *nvramRoot;
    const char *diskRoot;
};
SnapshotCopyRoots vornSnapshotCopyRoots();
// Tests put the roots in a temporary directory; null restores the system's.
void setVornSnapshotCopyRoots(const SnapshotCopyRoots *roots);

// NVRAM copy to disk copy when the NVRAM copy is newer (with the consensus
// logs when the node's NVRAM flag is valid): 0, or -1.
s32 flushDiskDbSnap(const char *name, u64 importSeq);
s32 flushDiskDbSnapAt(const SnapshotCopyRoots &roots, const char *name, u64 importSeq);
// Disk copy to NVRAM copy when the NVRAM is to be renewed and the disk copy
// is newer; a valid NVRAM whose copy names another database than the disk
// copy has the disk directory removed. 0, or -1.
s32 flushNvramDbSnap(const char *name, u64 importSeq);
s32 flushNvramDbSnapAt(const SnapshotCopyRoots &roots, const char *name, u64 importSeq);

// The database id stored in a file ("dbId" of db_info_tbl): 0, or -1 when
// the file is missing or holds none.
s32 queryDbInfo(const char *path, s32 *dbId);

// Steps "sync meta db to nvram", "sync meta db to disk", "sync mirror db
// snap" (copy to NVRAM) and "sync mirror db to disk".
s32 startVornSyncMetaDbSnap();
s32 loadMetaDbFromNvramToDisk();
s32 startVornSyncMirrDbSnap();
s32 loadMirrDbFromNvramToDisk();

#endif
