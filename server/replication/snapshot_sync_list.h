// The sync list of a snapshot synchronisation: one entry per database taking
// part, with its local status and, on the master, the reports of the nodes.
#ifndef VORN_SERVER_REPLICATION_SNAPSHOT_SYNC_LIST_H
#define VORN_SERVER_REPLICATION_SNAPSHOT_SYNC_LIST_H

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

constexpr u16 VORN_SNAPSHOT_SYNC_DOING = 1;
constexpr u16 VORN_SNAPSHOT_SYNCED = 2;
constexpr u16 VORN_SNAPSHOT_REFUSED = 4;
constexpr u16 VORN_SNAPSHOT_NOT_SYNCED = 5;
constexpr u16 VORN_SNAPSHOT_READY = 6;
constexpr u16 VORN_SNAPSHOT_NO_NODE = 0xFFFF;

struct SyncNodeReport {
    u16 nodeId;
    u64 snapshotVersion;
    u8 synced;
    u16 status;
    u32 dbSnapshotEpoch;
};

s32 initVornSnapshotManager();
s32 destoryVornSnapshotManager();
// Empties the list (after a failed synchronisation and when work stops) and
// takes the completed forced copies off the need list.
s32 stopVornSnapshotManager();
s32 stopVornMetaDataManager();

s32 addDBInfoToSyncList(u32 media, const char *name);
// A copy of the list's entries, in order.
struct SyncDbEntry {
    std::string name;
    u16 status;
    u32 media;
};
std::vector<SyncDbEntry> getSyncListCopy();
bool isDbInSyncList(const char *name);
// The local status of a listed database.
std::optional<u16> getDbSyncStatus(const char *name);
s32 setDbSyncStatusByName(const char *name, u16 status);
bool isDBInfoStatusContainsIllegal();
bool isAllSnapshotVersionSynced();
bool isReceiveAllSnapshotVersion(u32 media, u32 reportCount);
bool isSingleNodeMode(u32 media);

// Master side: the reports of a database.
s32 addSnapshotInfoToList(const char *name, u16 nodeId, u64 version, u8 synced);
std::optional<SyncNodeReport> getSyncNodeInfoById(const char *name, u16 nodeId);
// Replaces the reported version and synced flag, the status or the epoch of
// a node's report; -1 when there is none.
s32 updateSyncNodeReport(const char *name, u16 nodeId, u64 version, u8 synced);
s32 setDbSyncStatus(const char *name, u16 nodeId, u16 status);
s32 setLastDbSyncInfo(const char *name, u16 nodeId, u32 epoch);
// The node with the highest reported version, the earliest among equals;
// VORN_SNAPSHOT_NO_NODE without reports.
u16 getSyncSourceNodeId(const char *name, u64 *version);
u32 getSyncReportCount(const char *name, u32 *media);

// Progress of the synchronisation: a count that moves whenever a database
// of the list comes closer to confirmed (its local copy ready or synced, a
// node's report added or turned synced). A starting node reports again as
// soon as it moves instead of pausing a whole gap; a change that is no
// progress (a failed copy going back to not synced) never moves it, so a
// failing copy is still retried one gap apart.
u64 syncListProgress();
// True as soon as the count differs from seen, false after limitMs.
bool waitSyncProgress(u64 seen, u32 limitMs);

#endif
