/*
 * Writes and reads the fields of subscription and publication messages as numbered items of an
 * archive record. No record is started here, so the caller has to have the right one current.
 * Writer and reader of a message are tied only by item number and type, so both must change
 * together. The functions move their items first and ask for the archive's error once at the end,
 * through check, which relies on the archive holding an error until then.
 */
#include "server/proto/arch_pubsub.h"

#include "server/proto/vorn_log.h"

namespace {

// The archive's last error, logged with text at the level given when non-zero.
s32 check(ARCHIVE_OBJ_S *a, const char *text, u32 level = DBG_LOG_ERROR)
{
    s32 ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG(level, "%s", text);
    }
    return ret;
}

}  // namespace

s32 OArchiveSubinfo(ARCHIVE_OBJ_S *a, const SubInfo *info)
{
    a->ops->setUint16(a, 15, info->nodeId);
    a->ops->setUint16(a, 16, info->sessionId);
    a->ops->setInt32(a, 3, info->dbId);
    // A null pubName goes out as the default name, so item 51 is written either way.
    a->ops->setString(a, 51, info->pubName != nullptr ? info->pubName : VORN_DB_DEFAULT_NAME);
    a->ops->setString(a, 5, info->tableName);
    a->ops->setUint64(a, 18, info->secondVersion);
    a->ops->setUint64(a, 44, info->pubVersion);
    return check(a, "set archive sub info failed.");
}

// Leaves pubName and siteName untouched. Item 51 is read separately by IArchivePubNameInfo, so its
// absence does not fail this call.
s32 IArchiveSubinfo(ARCHIVE_OBJ_S *a, SubInfo *info)
{
    a->ops->getUint16(a, 15, &info->nodeId);
    a->ops->getUint16(a, 16, &info->sessionId);
    a->ops->getInt32(a, 3, &info->dbId);
    a->ops->getString(a, 5, &info->tableName);
    a->ops->getUint64(a, 18, &info->secondVersion);
    a->ops->getUint64(a, 44, &info->pubVersion);
    return check(a, "get archive sub info failed.");
}

// Does not set the default name itself: the caller must do so on a non-zero return.
s32 IArchivePubNameInfo(ARCHIVE_OBJ_S *a, char **name)
{
    a->ops->getString(a, 51, name);
    return check(a, "get archive pub name info failed, set default name.", DBG_LOG_INFO);
}

s32 IArchiveSiteinfo(ARCHIVE_OBJ_S *a, char **site)
{
    a->ops->getString(a, 20, site);
    s32 ret = check(a, "get archive sub info failed.");
    // Cleared after ret is taken, so the caller still learns of the failure while later checks on
    // this archive start without it.
    a->ops->clearLastError(a);
    return ret;
}

s32 OArchiveSessionEpoch(ARCHIVE_OBJ_S *a, u64 epoch)
{
    a->ops->setUint64(a, 4, epoch);
    return check(a, "set archive session epoch failed.");
}

s32 IArchiveSessionEpoch(ARCHIVE_OBJ_S *a, u64 *epoch)
{
    a->ops->getUint64(a, 4, epoch);
    return check(a, "get archive session epoch failed.", DBG_LOG_DEBUG);
}

// Unlike OArchiveSubinfo, puts in no default for a null pubName.
s32 OArchivePubInfo(ARCHIVE_OBJ_S *a, s32 dbId, const char *pubName, const char *table, u64 item17, u64 item18)
{
    a->ops->setInt32(a, 3, dbId);
    a->ops->setString(a, 51, pubName);
    a->ops->setString(a, 5, table);
    a->ops->setUint64(a, 17, item17);
    a->ops->setUint64(a, 18, item18);
    return check(a, "set archive pub info failed.");
}

s32 IArchivePubInfo(ARCHIVE_OBJ_S *a, s32 *dbId, char **table, u64 *item17, u64 *item18)
{
    a->ops->getInt32(a, 3, dbId);
    a->ops->getString(a, 5, table);
    a->ops->getUint64(a, 17, item17);
    a->ops->getUint64(a, 18, item18);
    return check(a, "get archive pub info failed.");
}

s32 OArchiveRedoAck(ARCHIVE_OBJ_S *a, s32 result, s64 version)
{
    a->ops->setInt32(a, 1, result);
    // Item 17 is signed here but unsigned in the publication info, so the reader must use
    // getInt64.
    a->ops->setInt64(a, 17, version);
    return check(a, "set archive ack failed.");
}

s32 IArchiveRedoAck(ARCHIVE_OBJ_S *a, s32 *result, s64 *version)
{
    a->ops->getInt32(a, 1, result);
    a->ops->getInt64(a, 17, version);
    return check(a, "get archive ack failed.");
}

// Read back in two parts: IArchiveSyncDbInfo takes the id and version, IArchiveSyncTblName the
// table.
s32 OArchiveSyncDbInfo(ARCHIVE_OBJ_S *a, s32 dbId, const char *table, u64 version)
{
    a->ops->setInt32(a, 3, dbId);
    a->ops->setUint64(a, 18, version);
    a->ops->setString(a, 5, table);
    return check(a, "set archive ack failed.");
}

s32 IArchiveSyncDbInfo(ARCHIVE_OBJ_S *a, s32 *dbId, u64 *version)
{
    a->ops->getInt32(a, 3, dbId);
    a->ops->getUint64(a, 18, version);
    return check(a, "get archive pub info failed.");
}

s32 IArchiveSyncTblName(ARCHIVE_OBJ_S *a, char **table)
{
    a->ops->getString(a, 5, table);
    return check(a, "get archive table info failed.");
}

s32 OArchivePubInvalidNotify(ARCHIVE_OBJ_S *a, s32 dbId, const char *table)
{
    a->ops->setInt32(a, 3, dbId);
    a->ops->setString(a, 5, table);
    return check(a, "set archive pub invalid notify failed.");
}

s32 IArchivePubInvalidNotify(ARCHIVE_OBJ_S *a, s32 *dbId, char **table)
{
    a->ops->getInt32(a, 3, dbId);
    a->ops->getString(a, 5, table);
    return check(a, "get archive pub invalid notify failed.");
}

s32 IArchiveObjTable(ARCHIVE_OBJ_S *a, char **table)
{
    a->ops->getString(a, 5, table);
    // Folds an archive error into -1, where the other functions return the archive's own code.
    return check(a, "get archive table type  failed.") != 0 ? -1 : 0;
}
