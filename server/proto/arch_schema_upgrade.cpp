/*
 * Writes and reads the records of a table upgrade request. The common record holds a database id
 * and a version; a table record holds names, attributes and a blob of field descriptions. That
 * blob is made in steps: OArchiveUpgradeFieldInfo puts field records into an archive of their own,
 * generateFieldsBlobFromArchive serialises it, and the bytes go to OArchiveUpgradeTableInfo. When
 * reading, the common reader opens its record itself, while the table and field readers work on a
 * record the caller has opened.
 */
#include "server/proto/arch_schema_upgrade.h"

#include "server/proto/vorn_log.h"
#include "server/proto/vorn_mem.h"
#include "server/proto/vorn_msg_code.h"

s32 OArchiveUpgradeTableCommonInfo(ARCHIVE_OBJ_S *a, s32 dbId, u64 version)
{
    if (a == nullptr) {
        VORN_LOG_ERR("NULL ptr");
        return -1;
    }
    // Item numbers begin again at 0 in each kind of record, so the opcode set here is what tells a
    // reader how to interpret them.
    s32 ret = OArchiveStartObjOper(a, VORN_OP_UPGRADE_COMMON_INFO);
    if (ret != 0) {
        VORN_LOG_ERR("Start opcode fail.ret:%d", ret);
        // A failed start hands on the archive's own code while a failed write gives -1, so callers
        // should test for nonzero rather than for -1.
        return ret;
    }
    a->ops->setInt32(a, 0, dbId);
    a->ops->setUint64(a, 1, version);
    ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_ERR("Set vorn upgrade common info to arch fail,ret:%d", ret);
        return -1;
    }
    return 0;
}

s32 IArchiveUpgradeTableCommonInfo(ARCHIVE_OBJ_S *a, s32 *dbId, u64 *version)
{
    if (a == nullptr || dbId == nullptr || version == nullptr) {
        VORN_LOG_ERR("NULL ptr");
        return -1;
    }
    u64 opcode = 0;
    // Opens the next record itself, so the call belongs where the common record is expected. If
    // the opcode turns out to be another one, the read position is not put back.
    s32 ret = IArchiveStartObjOper(a, &opcode);
    if (ret != 0) {
        VORN_LOG_ERR("Get opcode fail:%d", ret);
        return -1;
    }
    if (opcode != VORN_OP_UPGRADE_COMMON_INFO) {
        VORN_LOG_ERR("Invalid opcode :%llu", (unsigned long long)opcode);
        return -1;
    }
    a->ops->getInt32(a, 0, dbId);
    a->ops->getUint64(a, 1, version);
    ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_ERR("Get vorn upgrade common info to arch fail,ret:%d", ret);
        return -1;
    }
    return 0;
}

s32 OArchiveUpgradeTableInfo(ARCHIVE_OBJ_S *a, const char *tableName, const char *keyName, u64 attributes,
                             const u8 *fieldsBlob, u32 blobLength, u16 exist)
{
    if (a == nullptr || keyName == nullptr || fieldsBlob == nullptr) {
        VORN_LOG_ERR("NULL ptr");
        return -1;
    }
    s32 ret = OArchiveStartObjOper(a, VORN_OP_UPGRADE_TABLE_INFO);
    if (ret != 0) {
        VORN_LOG_ERR("Start opcode fail");
        return ret;
    }
    a->ops->setString(a, 0, tableName);
    a->ops->setString(a, 1, keyName);
    a->ops->setUint64(a, 3, attributes);
    // The blob is stored together with its length, and the reader gets both from item 2; the bytes
    // are not looked into here.
    a->ops->setBlob(a, 2, fieldsBlob, blobLength);
    a->ops->setUint16(a, 4, exist);
    ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_ERR("Add upgrade table info to arch fail,ret:%d", ret);
        return -1;
    }
    return 0;
}

s32 IArchiveUpgradeTableInfo(ARCHIVE_OBJ_S *a, char **tableName, char **keyName, u64 *attributes, u8 **fieldsBlob,
                             u32 *blobLength, u16 *exist)
{
    if (a == nullptr || tableName == nullptr || keyName == nullptr || attributes == nullptr ||
        fieldsBlob == nullptr || blobLength == nullptr) {
        VORN_LOG_ERR("NULL ptr");
        return -1;
    }
    a->ops->getString(a, 0, tableName);
    a->ops->getString(a, 1, keyName);
    a->ops->getUint64(a, 3, attributes);
    a->ops->getBlob(a, 2, fieldsBlob, blobLength);
    // exist is the one optional output. With null, item 4 is not asked for, so a record without it
    // can still be read.
    if (exist != nullptr) {
        a->ops->getUint16(a, 4, exist);
    }
    s32 ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_ERR("Get table info fail ret:%d", ret);
        return -1;
    }
    return 0;
}

s32 OArchiveUpgradeFieldInfo(ARCHIVE_OBJ_S *a, const char *fieldName, u16 type, u32 size, u64 attributes, u16 exist)
{
    if (a == nullptr || fieldName == nullptr) {
        VORN_LOG_ERR("NULL ptr");
        return -1;
    }
    s32 ret = OArchiveStartObjOper(a, VORN_OP_UPGRADE_FIELD_INFO);
    if (ret != 0) {
        VORN_LOG_ERR("Start opcode faild, ret:%d", ret);
        return ret;
    }
    a->ops->setString(a, 0, fieldName);
    a->ops->setUint16(a, 1, type);
    a->ops->setUint32(a, 2, size);
    a->ops->setUint64(a, 3, attributes);
    a->ops->setUint16(a, 4, exist);
    ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_ERR("Set vorn upgrade field info to arch fail,ret:%d", ret);
        return -1;
    }
    return 0;
}

s32 IArchiveUpgradeFieldInfo(ARCHIVE_OBJ_S *a, char **fieldName, u16 *type, u32 *size, u64 *attributes,
                             u16 *exist)
{
    // Here exist is required, unlike in IArchiveUpgradeTableInfo.
    if (a == nullptr || fieldName == nullptr || type == nullptr || size == nullptr || attributes == nullptr ||
        exist == nullptr) {
        VORN_LOG_ERR("NULL ptr");
        return -1;
    }
    a->ops->getString(a, 0, fieldName);
    a->ops->getUint16(a, 1, type);
    a->ops->getUint32(a, 2, size);
    a->ops->getUint64(a, 3, attributes);
    a->ops->getUint16(a, 4, exist);
    s32 ret = a->ops->getLastError(a);
    if (ret != 0) {
        VORN_LOG_ERR("Get vorn upgrade field info to arch fail,ret:%d", ret);
        return -1;
    }
    return 0;
}

s32 generateFieldsBlobFromArchive(ARCHIVE_OBJ_S *a, u8 **blob, s32 *length)
{
    if (a == nullptr || blob == nullptr || length == nullptr) {
        VORN_LOG_ERR("VORN_SCHEMA:NULL ptr");
        return -1;
    }
    u32 len = 0;
    // The length is asked for first so that the buffer can be allocated at that size; the archive
    // must not change between this call and serArchiveObj.
    s32 ret = getArchiveObjLen(a, &len);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_SCHEMA:Get fields buf len fail");
        return ret;
    }
    u8 *buf = (u8 *)allocVornMem((s32)len);
    if (buf == nullptr) {
        VORN_LOG_ERR("VORN_SCHEMA:Alloc mem fail,size:%u", len);
        return -1;
    }
    ret = serArchiveObj(a, buf, len);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_SCHEMA:Serialize archive obj fail,ret:%d", ret);
        // The buffer still belongs to this function, as *blob has not been set, so it has to be
        // freed before leaving.
        freeVornMemSub(buf);
        return ret;
    }
    *blob = buf;
    *length = (s32)len;
    // The outputs are set last, so after a failure they keep their earlier values.
    return 0;
}
