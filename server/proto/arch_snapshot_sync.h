// Archives of the snapshot-sync exchange: the report of each database's
// snapshot version and the master's decision per database.
#ifndef VORN_SERVER_PROTO_ARCH_SNAPSHOT_SYNC_H
#define VORN_SERVER_PROTO_ARCH_SNAPSHOT_SYNC_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

constexpr u32 VORN_SNAPSHOT_SYNC_MAGIC = 0x3c3c3c3c;
constexpr u32 VORN_SNAPSHOT_NO_EPOCH = 0xFFFFFFFFu;

struct SnapshotSyncDbInfo {
    u16 nodeId;           // item 46
    char *dbName;         // item 47, points into the archive when decoded
    u64 snapshotVersion;  // item 48
    s32 synced;           // item 49
    u32 servEpoch;        // item 50
    u32 snapshotEpoch;    // item 19, optional
    u8 force;             // item 51, optional
};

enum SNAPSHOT_SYNC_DECISION_E : u16 {
    SNAPSHOT_SYNC_COPY = 1,
    SNAPSHOT_SYNC_IN_SYNC = 2,
    SNAPSHOT_SYNC_REFUSED = 4,
    SNAPSHOT_SYNC_DONE = 6,
};

struct SnapshotSyncNodeInfo {
    u16 decision;  // item 45
    u16 srcNode;   // item 46
    char *dbName;  // item 47
};

struct SnapshotSyncDes {
    u32 magic;
    ARCHIVE_OBJ_S *archive;
};

SnapshotSyncDes *createSnapshotSyncDes();
void destorySnapshotSyncDes(SnapshotSyncDes *des);
s32 addSyncDBInfoToArch(ARCHIVE_OBJ_S *archive, const SnapshotSyncDbInfo *info);
// -1 when a mandatory item (46 to 50) is missing or the database name does
// not fit a 32-byte field; absent 19 and 51 read as 0.
s32 getSyncDBInfoFromArch(ARCHIVE_OBJ_S *archive, SnapshotSyncDbInfo *out);
s32 addSyncNodeInfoToArch(ARCHIVE_OBJ_S *archive, const SnapshotSyncNodeInfo *info);
// The archive's last error, or -1 when the database name does not fit a
// 32-byte field.
s32 getSyncNodeInfoFromArch(ARCHIVE_OBJ_S *archive, SnapshotSyncNodeInfo *out);

#endif
