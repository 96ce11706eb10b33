// Archives of the management queries and their answers: status, active ping,
// log status, backup files, configuration-database backup, schema version, and
// the fetch of a backup file.
#ifndef VORN_SERVER_PROTO_ARCH_MANAGE_REPLY_H
#define VORN_SERVER_PROTO_ARCH_MANAGE_REPLY_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

ARCHIVE_OBJ_S *vornStatusDesArch();
ARCHIVE_OBJ_S *createVornStatusDesArch(u16 status, u64 opcode);
ARCHIVE_OBJ_S *vornActivePingArch();
ARCHIVE_OBJ_S *createVornActivePingArch(s32 state, u64 opcode);
ARCHIVE_OBJ_S *queryVersionStateArch();
ARCHIVE_OBJ_S *createVersionStateArch(s32 state, u64 opcode);
ARCHIVE_OBJ_S *vornBackupFilesDesArch();
ARCHIVE_OBJ_S *createVornBackupFilesDesArch(const char *text);
ARCHIVE_OBJ_S *createVornCfgdbBackupDesArch(const char *name, u32 version, u64 time);
ARCHIVE_OBJ_S *createVornSchemaVersionDesArch(u32 version, u64 time);
ARCHIVE_OBJ_S *createVornFetchCfgdbDesArch(const char *path, u16 nodeId);
ARCHIVE_OBJ_S *commonDesArchWithoutPara(u64 opcode);

s32 OArchiveVornStatusDes(ARCHIVE_OBJ_S *archive, u16 status);
s32 IArchiveVornStatusDes(ARCHIVE_OBJ_S *archive, u16 *status);
s32 OArchiveVornActivePingState(ARCHIVE_OBJ_S *archive, s32 state);
s32 IArchiveVornActivePingState(ARCHIVE_OBJ_S *archive, s32 *state);
s32 OArchiveQueryVersionState(ARCHIVE_OBJ_S *archive, s32 state);
s32 IArchiveQueryVersionState(ARCHIVE_OBJ_S *archive, s32 *state);
s32 OArchiveVornBackupFilesDes(ARCHIVE_OBJ_S *archive, const char *text);
s32 IArchiveVornBackupFilesDes(ARCHIVE_OBJ_S *archive, char **text);
s32 OArchiveVornCfgdbBackupDes(ARCHIVE_OBJ_S *archive, const char *name, u32 version, u64 time);
s32 IArchiveVornCfgdbBackupDes(ARCHIVE_OBJ_S *archive, char **name, u32 *version, u64 *time);
s32 OArchiveVornSchemaVersionDes(ARCHIVE_OBJ_S *archive, u32 version, u64 time);
s32 IArchiveVornSchemaVersionDes(ARCHIVE_OBJ_S *archive, u32 *version, u64 *time);
s32 OArchiveVornCfgdbBackupFilenameDes(ARCHIVE_OBJ_S *archive, const char *path, u16 nodeId);
// -1 as well when the path is not absolute or has an empty, "." or ".."
// component.
s32 IArchiveVornCfgdbBackupFilenameDes(ARCHIVE_OBJ_S *archive, char **path, u16 *nodeId);

#endif
