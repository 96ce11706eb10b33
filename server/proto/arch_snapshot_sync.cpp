/*
 * Writes and reads the two records of the snapshot exchange on an archive: a database's report and
 * the decision on it. Each writer opens its record with an opcode, sets numbered items and asks
 * the archive once, after the last one, whether anything failed. The matching reader asks for the
 * same numbers, so a number changed on one side must change on the other. A decoded database name
 * points into the archive, which must therefore outlive the struct.
 */
#include "server/proto/arch_snapshot_sync.h"

#include <stdlib.h>
#include <string.h>

#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"

namespace {

// Database names are compared over their 32-byte field; a longer name could
// match another database, so a record carrying one is refused.
bool fitsNameField(const char *name)
{
    // strnlen stops at the field width, so a name without a terminator is not read past it. The
    // terminator must fit too: 31 characters pass, 32 are refused.
    if (name == nullptr || strnlen(name, VORN_NAME_LEN) >= VORN_NAME_LEN) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:database name does not fit its %u-byte field.", VORN_NAME_LEN);
        return false;
    }
    return true;
}

}  // namespace

SnapshotSyncDes *createSnapshotSyncDes()
{
    auto *des = (SnapshotSyncDes *)calloc(1, sizeof(SnapshotSyncDes));
    if (des == nullptr) {
        VORN_LOG_ERR("Create vorn snapshot sync desc fail, malloc memory failed.");
        return nullptr;
    }
    des->archive = createArchiveObj();
    if (des->archive == nullptr) {
        VORN_LOG_ERR("Create list failed.");
        free(des);
        return nullptr;
    }
    // Set last, so only a descriptor that owns an archive carries the magic destorySnapshotSyncDes
    // asks for.
    des->magic = VORN_SNAPSHOT_SYNC_MAGIC;
    return des;
}

void destorySnapshotSyncDes(SnapshotSyncDes *des)
{
    if (des == nullptr || des->magic != VORN_SNAPSHOT_SYNC_MAGIC) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Free invalid memory.");
        return;
    }
    freeArchiveObj(des->archive);
    des->magic = 0;
    free(des);
}

s32 addSyncDBInfoToArch(ARCHIVE_OBJ_S *a, const SnapshotSyncDbInfo *info)
{
    if (info == nullptr) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Serialize snapshot sync paramer error, dbDes is NULL.");
        return -1;
    }
    if (OArchiveStartObjOper(a, VORN_OP_SNAPSHOT_REPORT) != 0) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Serialize snapshot sync operation start failed.");
        return -1;
    }
    a->ops->setUint16(a, 46, info->nodeId);
    a->ops->setString(a, 47, info->dbName);
    a->ops->setUint64(a, 48, info->snapshotVersion);
    a->ops->setInt32(a, 49, info->synced);
    a->ops->setUint32(a, 50, info->servEpoch);
    a->ops->setUint32(a, 19, info->snapshotEpoch);
    a->ops->setUint8(a, 51, info->force);
    if (a->ops->getLastError(a) != 0) {
        VORN_LOG_ERR("VORN_SNAPSHOT_SYNC:Serialize snapshot sync operation failed.");
        return -1;
    }
    return 0;
}

s32 getSyncDBInfoFromArch(ARCHIVE_OBJ_S *a, SnapshotSyncDbInfo *out)
{
    if (out == nullptr) {
        VORN_LOG_ERR("Serialize snapshot sync paramer error, dbDes is NULL.");
        return -1;
    }
    memset(out, 0, sizeof(*out));
    a->ops->getUint16(a, 46, &out->nodeId);
    a->ops->getString(a, 47, &out->dbName);
    a->ops->getUint64(a, 48, &out->snapshotVersion);
    a->ops->getInt32(a, 49, &out->synced);
    a->ops->getUint32(a, 50, &out->servEpoch);
    // Asked before the optional items are read, so an error found here belongs to items 46 to 50.
    s32 ret = a->ops->getLastError(a);
    if (ret != 0) {
        // A report without its mandatory items cannot be decided on.
        VORN_LOG_ERR("Serialize snapshot sync operation failed, mandatory item missing.ret:%d", ret);
        // Cleared so that the next user of this archive does not meet this record's error.
        a->ops->clearLastError(a);
        return -1;
    }
    if (!fitsNameField(out->dbName)) {
        return -1;
    }
    // Items 19 and 51 are checked and cleared one at a time. Were the error of an absent 19 left
    // standing, the check after 51 could see it and reset a force that had arrived.
    a->ops->getUint32(a, 19, &out->snapshotEpoch);
    ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "Serialize snapshot sync operation failed.may be in upgrage.ret:%d", ret);
        out->snapshotEpoch = 0;
        a->ops->clearLastError(a);
    }
    a->ops->getUint8(a, 51, &out->force);
    ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "Serialize snapshot sync operation failed.may be in upgrage.ret:%d", ret);
        out->force = 0;
        a->ops->clearLastError(a);
    }
    return 0;
}

s32 addSyncNodeInfoToArch(ARCHIVE_OBJ_S *a, const SnapshotSyncNodeInfo *info)
{
    // The null test comes first, so a missing info opens no record in the archive.
    if (info == nullptr || OArchiveStartObjOper(a, VORN_OP_SNAPSHOT_DECISION) != 0) {
        VORN_LOG_ERR("Serialize snapshot sync operation start failed.");
        return -1;
    }
    a->ops->setUint16(a, 45, info->decision);
    a->ops->setUint16(a, 46, info->srcNode);
    a->ops->setString(a, 47, info->dbName);
    if (a->ops->getLastError(a) != 0) {
        VORN_LOG_ERR("Serialize snapshot sync dbid failed.");
        return -1;
    }
    return 0;
}

s32 getSyncNodeInfoFromArch(ARCHIVE_OBJ_S *a, SnapshotSyncNodeInfo *out)
{
    a->ops->getUint16(a, 45, &out->decision);
    a->ops->getUint16(a, 46, &out->srcNode);
    a->ops->getString(a, 47, &out->dbName);
    s32 ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_ERR("Serialize snapshot sync nodeId failed.");
        return ret;
    }
    // Reached only when all three items were read without error, so the name tested is the one
    // from the archive.
    return fitsNameField(out->dbName) ? 0 : -1;
}
