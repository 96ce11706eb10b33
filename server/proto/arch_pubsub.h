// Archives of subscriptions and publications: subscription records, session
// epoch, publication info, gap answers, database versions and the
// publication-invalid notice.
#ifndef VORN_SERVER_PROTO_ARCH_PUBSUB_H
#define VORN_SERVER_PROTO_ARCH_PUBSUB_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

#define VORN_DB_DEFAULT_NAME "VORN_DB_DEFAULT_NAME"

struct SubInfo {
    u16 nodeId;             // item 15
    u16 sessionId;          // item 16
    s32 dbId;               // item 3
    u64 pubVersion;         // item 44
    char *tableName;        // item 5, points into the archive
    u64 secondVersion;      // item 18
    char siteName[32];      // from the message's sender site
    const char *pubName;    // item 51
};

s32 OArchiveSubinfo(ARCHIVE_OBJ_S *archive, const SubInfo *info);
s32 IArchiveSubinfo(ARCHIVE_OBJ_S *archive, SubInfo *info);
s32 IArchivePubNameInfo(ARCHIVE_OBJ_S *archive, char **name);
s32 IArchiveSiteinfo(ARCHIVE_OBJ_S *archive, char **site);
s32 OArchiveSessionEpoch(ARCHIVE_OBJ_S *archive, u64 epoch);
s32 IArchiveSessionEpoch(ARCHIVE_OBJ_S *archive, u64 *epoch);
s32 OArchivePubInfo(ARCHIVE_OBJ_S *archive, s32 dbId, const char *pubName, const char *table, u64 item17,
                    u64 item18);
s32 IArchivePubInfo(ARCHIVE_OBJ_S *archive, s32 *dbId, char **table, u64 *item17, u64 *item18);
s32 OArchiveRedoAck(ARCHIVE_OBJ_S *archive, s32 result, s64 version);
s32 IArchiveRedoAck(ARCHIVE_OBJ_S *archive, s32 *result, s64 *version);
s32 OArchiveSyncDbInfo(ARCHIVE_OBJ_S *archive, s32 dbId, const char *table, u64 version);
s32 IArchiveSyncDbInfo(ARCHIVE_OBJ_S *archive, s32 *dbId, u64 *version);
s32 IArchiveSyncTblName(ARCHIVE_OBJ_S *archive, char **table);
s32 OArchivePubInvalidNotify(ARCHIVE_OBJ_S *archive, s32 dbId, const char *table);
s32 IArchivePubInvalidNotify(ARCHIVE_OBJ_S *archive, s32 *dbId, char **table);
s32 IArchiveObjTable(ARCHIVE_OBJ_S *archive, char **table);

#endif
