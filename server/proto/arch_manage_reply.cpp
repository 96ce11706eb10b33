/*
 * Builds and reads the archives for management queries and their answers, such as status, ping,
 * version and backup details. A query without parameters is a bare opcode from
 * commonDesArchWithoutPara; a record with data goes through newArchRecord and one lambda that
 * calls the matching OArchive writer. Each writer has an IArchive reader with the same item
 * numbers and integer widths, so the two must change as a pair. The readers do not start a record:
 * the caller must have done so and must know its kind, since item 1 is a 16-bit status in one
 * record and a 32-bit version in another.
 */
#include "server/proto/arch_manage_reply.h"

#include "server/proto/arch_record_writer.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_path_guard.h"
#include "server/proto/vorn_msg_code.h"

namespace {

s32 lastErr(ARCHIVE_OBJ_S *a) { return a->ops->getLastError(a); }

}  // namespace

s32 OArchiveVornStatusDes(ARCHIVE_OBJ_S *a, u16 status)
{
    a->ops->setUint16(a, 1, status);
    return lastErr(a);
}
s32 IArchiveVornStatusDes(ARCHIVE_OBJ_S *a, u16 *status)
{
    a->ops->getUint16(a, 1, status);
    return lastErr(a);
}
s32 OArchiveVornActivePingState(ARCHIVE_OBJ_S *a, s32 state)
{
    a->ops->setInt32(a, 2, state);
    return lastErr(a);
}
s32 IArchiveVornActivePingState(ARCHIVE_OBJ_S *a, s32 *state)
{
    a->ops->getInt32(a, 2, state);
    return lastErr(a);
}
s32 OArchiveQueryVersionState(ARCHIVE_OBJ_S *a, s32 state)
{
    a->ops->setInt32(a, 3, state);
    return lastErr(a);
}
s32 IArchiveQueryVersionState(ARCHIVE_OBJ_S *a, s32 *state)
{
    a->ops->getInt32(a, 3, state);
    return lastErr(a);
}
s32 OArchiveVornBackupFilesDes(ARCHIVE_OBJ_S *a, const char *text)
{
    a->ops->setString(a, 0, text);
    return lastErr(a);
}
s32 IArchiveVornBackupFilesDes(ARCHIVE_OBJ_S *a, char **text)
{
    a->ops->getString(a, 0, text);
    return lastErr(a);
}
// Version and time sit in items 1 and 2 with the same widths as in the schema version record; the
// name in item 0 is the only difference in layout.
s32 OArchiveVornCfgdbBackupDes(ARCHIVE_OBJ_S *a, const char *name, u32 version, u64 time)
{
    a->ops->setString(a, 0, name);
    a->ops->setUint32(a, 1, version);
    a->ops->setUint64(a, 2, time);
    return lastErr(a);
}
s32 IArchiveVornCfgdbBackupDes(ARCHIVE_OBJ_S *a, char **name, u32 *version, u64 *time)
{
    a->ops->getString(a, 0, name);
    a->ops->getUint32(a, 1, version);
    a->ops->getUint64(a, 2, time);
    return lastErr(a);
}
// Item 0 is left unset rather than renumbering, which keeps version and time where
// OArchiveVornCfgdbBackupDes puts them.
s32 OArchiveVornSchemaVersionDes(ARCHIVE_OBJ_S *a, u32 version, u64 time)
{
    a->ops->setUint32(a, 1, version);
    a->ops->setUint64(a, 2, time);
    return lastErr(a);
}
s32 IArchiveVornSchemaVersionDes(ARCHIVE_OBJ_S *a, u32 *version, u64 *time)
{
    a->ops->getUint32(a, 1, version);
    a->ops->getUint64(a, 2, time);
    return lastErr(a);
}
// Uses items 3 and 4, clear of the numbers 0 to 2 taken by the backup description.
s32 OArchiveVornCfgdbBackupFilenameDes(ARCHIVE_OBJ_S *a, const char *path, u16 nodeId)
{
    a->ops->setString(a, 3, path);
    a->ops->setUint16(a, 4, nodeId);
    return lastErr(a);
}
s32 IArchiveVornCfgdbBackupFilenameDes(ARCHIVE_OBJ_S *a, char **path, u16 *nodeId)
{
    a->ops->getString(a, 3, path);
    a->ops->getUint16(a, 4, nodeId);
    s32 ret = lastErr(a);
    // The read error is tested before *path is looked at, because a failed read need not have set
    // it. An archive error is passed on unchanged while a refused path gives -1, so callers should
    // test for any nonzero result.
    if (ret != 0) {
        return ret;
    }
    // The backup file path names a file in the backup directory: it must be
    // absolute and cannot climb out of a directory.
    if (!vornPathIsPlain(*path)) {
        VORN_LOG_ERR("get cfgdb backup file name failed, path refused.");
        return -1;
    }
    return 0;
}

// The empty item list makes a record that consists of its opcode alone, so the opcode is all the
// receiver has to go by.
ARCHIVE_OBJ_S *commonDesArchWithoutPara(u64 opcode)
{
    return newArchRecord(createArchiveObj(), opcode, {"", "common description", true}, {});
}
ARCHIVE_OBJ_S *vornStatusDesArch() { return commonDesArchWithoutPara(VORN_OP_QUERY_STATUS); }
ARCHIVE_OBJ_S *vornActivePingArch() { return commonDesArchWithoutPara(VORN_OP_ACTIVE_PING); }
ARCHIVE_OBJ_S *queryVersionStateArch() { return commonDesArchWithoutPara(VORN_OP_QUERY_LOG_STATUS); }
// Carries the same opcode as createVornBackupFilesDesArch, so query and answer differ by the
// presence of item 0, not by opcode.
ARCHIVE_OBJ_S *vornBackupFilesDesArch() { return commonDesArchWithoutPara(VORN_OP_QUERY_BACKUP_FILES); }

// The caller chooses the opcode, so one status layout can serve several messages;
// IArchiveVornStatusDes does not depend on it.
ARCHIVE_OBJ_S *createVornStatusDesArch(u16 status, u64 opcode)
{
    return newArchRecord(createArchiveObj(), opcode, {"QUERY_STATUS: ", "vorn status description", true},
                         {{[&](ARCHIVE_OBJ_S *a) { return OArchiveVornStatusDes(a, status); }}});
}

ARCHIVE_OBJ_S *createVornActivePingArch(s32 state, u64 opcode)
{
    return newArchRecord(createArchiveObj(), opcode, {"ACTIVE_PING: ", "vorn active ping description", true},
                         {{[&](ARCHIVE_OBJ_S *a) { return OArchiveVornActivePingState(a, state); }}});
}

ARCHIVE_OBJ_S *createVersionStateArch(s32 state, u64 opcode)
{
    return newArchRecord(createArchiveObj(), opcode,
                         {"QUERY_VERSION_STATUS: ", "query version status description", true},
                         {{[&](ARCHIVE_OBJ_S *a) { return OArchiveQueryVersionState(a, state); }}});
}

ARCHIVE_OBJ_S *createVornBackupFilesDesArch(const char *text)
{
    // The text is item 0 and nothing else is written, so room for one item is enough.
    return newArchRecord(createArchiveObjWithItemNum(1), VORN_OP_QUERY_BACKUP_FILES,
                         {"QUERY_BACKUP: ", "vorn backup files description", true},
                         {{[&](ARCHIVE_OBJ_S *a) { return OArchiveVornBackupFilesDes(a, text); }}});
}

ARCHIVE_OBJ_S *createVornCfgdbBackupDesArch(const char *name, u32 version, u64 time)
{
    return newArchRecord(createArchiveObjWithItemNum(5), VORN_OP_QUERY_CFGDB_BACKUP,
                         {"QUERY_CFGDB_BACKUP: ", "vorn cfgdb backup description", true},
                         {{[&](ARCHIVE_OBJ_S *a) { return OArchiveVornCfgdbBackupDes(a, name, version, time); }}});
}

ARCHIVE_OBJ_S *createVornSchemaVersionDesArch(u32 version, u64 time)
{
    return newArchRecord(createArchiveObjWithItemNum(5), VORN_OP_QUERY_SCHEMA_VERSION,
                         {"QUERY_SCHEMA_VERSION: ", "vorn schema version description", true},
                         {{[&](ARCHIVE_OBJ_S *a) { return OArchiveVornSchemaVersionDes(a, version, time); }}});
}

ARCHIVE_OBJ_S *createVornFetchCfgdbDesArch(const char *path, u16 nodeId)
{
    // Only two items are set, but they are numbers 3 and 4. Counting from 0, that takes an archive
    // with room for 5; a count of 2 would cover just items 0 and 1.
    return newArchRecord(createArchiveObjWithItemNum(5), VORN_OP_FETCH_IMPORT_PKG,
                         {"FETCH_CFGDB: ", "vorn fetch cfgdb description", true},
                         {{[&](ARCHIVE_OBJ_S *a) { return OArchiveVornCfgdbBackupFilenameDes(a, path, nodeId); }}});
}
