// Archives of the database requests: create, delete, open, close and flush a
// database, the table description, the database-id record, and the records of
// the import, export and instance commands.
#ifndef VORN_SERVER_PROTO_ARCH_DB_DESC_H
#define VORN_SERVER_PROTO_ARCH_DB_DESC_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

// Builders: a new archive (the caller frees it) or NULL.
ARCHIVE_OBJ_S *createDbDesArch(const char *dbName, const char *typeName, s32 storeType, const char *parentName,
                               s32 viewMode, const char *viewTables, s32 virOption);
ARCHIVE_OBJ_S *deleteDbDesArch(const char *dbName);
ARCHIVE_OBJ_S *openDbDesArch(const char *dbName);
ARCHIVE_OBJ_S *closeDbDesArch(s32 dbId);
ARCHIVE_OBJ_S *flushDbDesArch(s32 dbId);
ARCHIVE_OBJ_S *createTableDesArch(const char *tableName);
ARCHIVE_OBJ_S *createDbIdDesArch(s32 dbId, u64 opcode);
ARCHIVE_OBJ_S *createDbInfoArch(const char *path, const char *dbName, u32 option, u64 opcode);
ARCHIVE_OBJ_S *createProcInstanceArch(const char *dbName, u32 command, u64 opcode);
s32 addDbIdToArchive(ARCHIVE_OBJ_S *archive, s32 dbId, u64 opcode);
s32 addScanDbIdToArchive(ARCHIVE_OBJ_S *archive, s32 dbId);

// Item writers of the current record; they give the archive's last error.
s32 OArchiveCreateDBDes(ARCHIVE_OBJ_S *archive, const char *dbName, const char *typeName);
s32 OArchiveCreateViewDBDes(ARCHIVE_OBJ_S *archive, s32 storeType, const char *parentName, s32 viewMode,
                            const char *viewTables);
s32 OArchiveCreateDBVirModeDes(ARCHIVE_OBJ_S *archive, s32 option);
s32 OArchiveDelDBDes(ARCHIVE_OBJ_S *archive, const char *dbName);
s32 OArchiveOpenDBDes(ARCHIVE_OBJ_S *archive, const char *dbName);
s32 OArchiveCloseDBDes(ARCHIVE_OBJ_S *archive, s32 dbId);
s32 OArchiveFlushDBDes(ARCHIVE_OBJ_S *archive, s32 dbId);
s32 OArchiveDBIdDes(ARCHIVE_OBJ_S *archive, s32 dbId);
s32 OArchiveTableDes(ARCHIVE_OBJ_S *archive, const char *tableName);
s32 OArchiveDBInfo(ARCHIVE_OBJ_S *archive, const char *path, const char *dbName, u32 option, u16 nodeId);
s32 OArchiveImportInfo(ARCHIVE_OBJ_S *archive, const char *dbName, u32 command);

// Item readers of the current record; strings point into the archive.
s32 IArchiveCreateDBDes(ARCHIVE_OBJ_S *archive, char **dbName, char **typeName);
s32 IArchiveCreateViewDBDes(ARCHIVE_OBJ_S *archive, s32 *storeType, char **parentName, s32 *viewMode,
                            char **viewTables);
s32 IArchiveCreateDBVirModeDes(ARCHIVE_OBJ_S *archive, s32 *option);
s32 IArchiveDelDBDes(ARCHIVE_OBJ_S *archive, char **dbName);
s32 IArchiveOpenDBDes(ARCHIVE_OBJ_S *archive, char **dbName);
s32 IArchiveCloseDBDes(ARCHIVE_OBJ_S *archive, s32 *dbId);
s32 IArchiveFlushDBDes(ARCHIVE_OBJ_S *archive, s32 *dbId);
s32 IArchiveDBIdDes(ARCHIVE_OBJ_S *archive, s32 *dbId);
s32 IArchiveTableDes(ARCHIVE_OBJ_S *archive, char **tableName);
s32 IArchiveDBInfo(ARCHIVE_OBJ_S *archive, char **path, char **dbName, u32 *option, u16 *nodeId);
s32 IArchiveImportInfo(ARCHIVE_OBJ_S *archive, char **dbName, u32 *command);

// Whole-request readers: the next record, whatever its opcode.
s32 getDelDbDesArch(ARCHIVE_OBJ_S *archive, char **dbName);
s32 getFlushDbDesArch(ARCHIVE_OBJ_S *archive, s32 *dbId);
s32 getCloseDbDesArch(ARCHIVE_OBJ_S *archive, s32 *dbId);
// From a serialised body. Names are copied into 32-byte fields; a name that
// does not fit with its terminator is refused rather than cut.
s32 getDelDbDesFromArchBuff(const void *buffer, u32 length, char dbName[32]);
s32 getFlushDbDesFromArchBuff(const void *buffer, u32 length, s32 *dbId);
s32 getCloseDbDesFromArchBuff(const void *buffer, u32 length, s32 *dbId);
s32 getCreateDbDesFromArchBuff(const void *buffer, u32 length, char dbName[32], char typeName[32], u32 *storeType,
                               char parentName[32], u32 *virOption);
s32 getDBInfoFromArch(ARCHIVE_OBJ_S *archive, char **path, char **dbName, u32 *option, u16 *nodeId);
s32 getInstanceCmdFromArch(ARCHIVE_OBJ_S *archive, char **dbName, u32 *command);

// Copies a name into a field of fieldLen bytes: 0, or -1 when it is NULL or
// does not fit with its terminator.
s32 copyVornName(char *field, u32 fieldLen, const char *name);

#endif
