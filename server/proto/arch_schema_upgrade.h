// Archives of the upgrade-table request: the common record, one record per
// table, and the fields blob of each table (itself a serialised archive).
#ifndef VORN_SERVER_PROTO_ARCH_SCHEMA_UPGRADE_H
#define VORN_SERVER_PROTO_ARCH_SCHEMA_UPGRADE_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

constexpr u32 VORN_UPGRADE_ARCH_ITEM_NUM = 5;

s32 OArchiveUpgradeTableCommonInfo(ARCHIVE_OBJ_S *archive, s32 dbId, u64 version);
s32 IArchiveUpgradeTableCommonInfo(ARCHIVE_OBJ_S *archive, s32 *dbId, u64 *version);
s32 OArchiveUpgradeTableInfo(ARCHIVE_OBJ_S *archive, const char *tableName, const char *keyName, u64 attributes,
                             const u8 *fieldsBlob, u32 blobLength, u16 exist);
s32 IArchiveUpgradeTableInfo(ARCHIVE_OBJ_S *archive, char **tableName, char **keyName, u64 *attributes,
                             u8 **fieldsBlob, u32 *blobLength, u16 *exist);
s32 OArchiveUpgradeFieldInfo(ARCHIVE_OBJ_S *archive, const char *fieldName, u16 type, u32 size, u64 attributes,
                             u16 exist);
s32 IArchiveUpgradeFieldInfo(ARCHIVE_OBJ_S *archive, char **fieldName, u16 *type, u32 *size, u64 *attributes,
                             u16 *exist);
// Serialises a field archive into a new block (freeVornMemSub) of exactly its length.
s32 generateFieldsBlobFromArchive(ARCHIVE_OBJ_S *archive, u8 **blob, s32 *length);

#endif
