/*
 * Writes and reads the result items of answer records. createAckArchive opens one record in a new
 * archive and stores the result through OArchiveAck; the other functions work on the record their
 * caller has already opened or stepped to. The importing and exporting halves use the same item
 * numbers, so a number changed on one side must change on the other.
 */
#include "server/proto/arch_ack.h"

#include "server/proto/vorn_log.h"

ARCHIVE_OBJ_S *createAckArchive(s32 result, u64 opcode)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    if (a == nullptr) {
        VORN_LOG_ERR("create archive fail when create ack description.");
        return nullptr;
    }
    s32 ret = OArchiveStartObjOper(a, opcode);
    if (ret != 0) {
        VORN_LOG_ERR("start archive failed (error code:%d) when create ack description.", ret);
        // Failure paths free the archive here, so the caller owns one only when the pointer is not
        // null.
        freeArchiveObj(a);
        return nullptr;
    }
    if (OArchiveAck(a, result) != 0) {
        VORN_LOG_ERR("add db id to archive fail when create ack description.");
        freeArchiveObj(a);
        return nullptr;
    }
    return a;
}

s32 OArchiveAck(ARCHIVE_OBJ_S *a, s32 result)
{
    a->ops->setInt32(a, 1, result);
    s32 ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_ERR("set archive ack failed.");
    }
    return ret;
}

s32 IArchiveAck(ARCHIVE_OBJ_S *a, s32 *result)
{
    a->ops->getInt32(a, 1, result);
    s32 ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_ERR("get archive ack failed.");
    }
    return ret;
}

namespace {
constexpr u32 kBusyDbItem = 2;
}

s32 OArchiveBusyDb(ARCHIVE_OBJ_S *a, const char *dbName)
{
    a->ops->setString(a, kBusyDbItem, dbName);
    return a->ops->getLastError(a);
}

s32 IArchiveBusyDb(ARCHIVE_OBJ_S *a, char **dbName)
{
    static char s_none[] = "";
    *dbName = nullptr;
    a->ops->getString(a, kBusyDbItem, dbName);
    if (a->ops->getLastError(a) != 0 || *dbName == nullptr) {
        // A missing name is normal; left set, its error would be reported by the next getLastError
        // on this archive.
        a->ops->clearLastError(a);
        *dbName = s_none;
    }
    return 0;
}

// Items 3 and 4 stay clear of the result in item 1 and the database name in item 2.
s32 OArchiveImportAck(ARCHIVE_OBJ_S *a, s16 nodeId, s32 result)
{
    a->ops->setInt16(a, 3, nodeId);
    a->ops->setInt32(a, 4, result);
    s32 ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_ERR("set import archive ack failed.");
    }
    return ret;
}

s32 IArchiveImportAck(ARCHIVE_OBJ_S *a, s16 *nodeId, s32 *result)
{
    a->ops->getInt16(a, 3, nodeId);
    a->ops->getInt32(a, 4, result);
    s32 ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_ERR("get import archive ack failed.");
    }
    return ret;
}
