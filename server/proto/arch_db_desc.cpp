/*
 * Builds and parses the archive records that carry database requests. A builder such as
 * createDbDesArch gives newArchRecord an archive, an opcode and lambdas, and each lambda calls an
 * OArchive writer that sets numbered items. On the way back a getter starts a record and calls the
 * IArchive reader for the same item numbers, so writer and reader must change together. The
 * FromArchBuff functions deserialise first and drop the archive before they return, which is why
 * names are copied into the caller's fields. An item number has meaning only within its record: 21
 * is a store type in one and a database id in another.
 */
#include "server/proto/arch_db_desc.h"

#include <string.h>

#include "outside/nodefabric/node_identity.h"
#include "server/proto/arch_record_writer.h"
#include "server/proto/store_type.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_path_guard.h"
#include "server/proto/vorn_msg_code.h"

namespace {

// The item writers and readers do not check each set or get; they ask for the error once at the
// end through this helper. Outputs of a reader may be relied on only when its result is 0.
s32 lastErr(ARCHIVE_OBJ_S *a) { return a->ops->getLastError(a); }

// Frees the archive on whichever return path the enclosing function takes, and also runs when
// deserialising gave NULL. Strings read from the archive must be copied before the owner goes out
// of scope. Do not copy an owner, since both copies would free the same archive.
struct ArchiveOwner {
    ARCHIVE_OBJ_S *a;
    ~ArchiveOwner() { freeArchiveObj(a); }
};

}  // namespace

s32 copyVornName(char *field, u32 fieldLen, const char *name)
{
    // strnlen looks at no more than fieldLen bytes, so an unterminated name is not read beyond
    // that. With a 32-byte field, a 31-character name gives 31 and passes, while 32 characters or
    // more give 32 and are refused with the field untouched. A fieldLen of 0 refuses any name,
    // because 0 >= 0.
    if (name == nullptr || strnlen(name, fieldLen) >= fieldLen) {
        VORN_LOG_ERR("name does not fit its %u-byte field, refused.", fieldLen);
        return -1;
    }
    // The check above has found the terminator within the field's length, so the + 1 that copies
    // it still fits. Field bytes after the terminator keep their old content.
    memcpy(field, name, strlen(name) + 1);
    return 0;
}

s32 OArchiveCreateDBDes(ARCHIVE_OBJ_S *archive, const char *dbName, const char *typeName)
{
    // Items 19 and 20 run opposite to the parameter order: type name first, then database name.
    // Both are strings, so a swap would compile without complaint and only show up as exchanged
    // names at the reader.
    archive->ops->setString(archive, 19, typeName);
    archive->ops->setString(archive, 20, dbName);
    return lastErr(archive);
}

s32 OArchiveCreateViewDBDes(ARCHIVE_OBJ_S *archive, s32 storeType, const char *parentName, s32 viewMode,
                            const char *viewTables)
{
    // The store type is written for non-view databases too, because the reader uses it to decide
    // whether to look for items 22 to 24. For those databases the three view items stay unset and
    // the matching parameters are ignored.
    archive->ops->setInt32(archive, 21, storeType);
    if (storeType == VORN_INST_STORE_VIEW) {
        archive->ops->setString(archive, 24, parentName);
        archive->ops->setInt32(archive, 22, viewMode);
        archive->ops->setString(archive, 23, viewTables);
    }
    return lastErr(archive);
}

s32 OArchiveCreateDBVirModeDes(ARCHIVE_OBJ_S *archive, s32 option)
{
    archive->ops->setInt32(archive, 25, option);
    return lastErr(archive);
}

// Puts the name in item 20, the slot the create record also uses for it. OArchiveOpenDBDes
// forwards here, so a layout change affects open requests as well as delete requests.
s32 OArchiveDelDBDes(ARCHIVE_OBJ_S *archive, const char *dbName)
{
    archive->ops->setString(archive, 20, dbName);
    return lastErr(archive);
}

s32 OArchiveOpenDBDes(ARCHIVE_OBJ_S *archive, const char *dbName) { return OArchiveDelDBDes(archive, dbName); }

// Close, flush, scan and plain id records share this one-item layout and are told apart by opcode
// alone.
s32 OArchiveDBIdDes(ARCHIVE_OBJ_S *archive, s32 dbId)
{
    archive->ops->setInt32(archive, 21, dbId);
    return lastErr(archive);
}

s32 OArchiveCloseDBDes(ARCHIVE_OBJ_S *archive, s32 dbId) { return OArchiveDBIdDes(archive, dbId); }
s32 OArchiveFlushDBDes(ARCHIVE_OBJ_S *archive, s32 dbId) { return OArchiveDBIdDes(archive, dbId); }

s32 OArchiveTableDes(ARCHIVE_OBJ_S *archive, const char *tableName)
{
    archive->ops->setString(archive, 39, tableName);
    return lastErr(archive);
}

s32 OArchiveDBInfo(ARCHIVE_OBJ_S *archive, const char *path, const char *dbName, u32 option, u16 nodeId)
{
    archive->ops->setString(archive, 0, path);
    archive->ops->setString(archive, 1, dbName);
    archive->ops->setUint32(archive, 2, option);
    archive->ops->setUint16(archive, 3, nodeId);
    return lastErr(archive);
}

// The number and the name take items 2 and 1, as in OArchiveDBInfo, while items 0 and 3 are left
// unset.
s32 OArchiveImportInfo(ARCHIVE_OBJ_S *archive, const char *dbName, u32 command)
{
    archive->ops->setUint32(archive, 2, command);
    archive->ops->setString(archive, 1, dbName);
    return lastErr(archive);
}

s32 IArchiveCreateDBDes(ARCHIVE_OBJ_S *archive, char **dbName, char **typeName)
{
    archive->ops->getString(archive, 19, typeName);
    archive->ops->getString(archive, 20, dbName);
    return lastErr(archive);
}

s32 IArchiveCreateViewDBDes(ARCHIVE_OBJ_S *archive, s32 *storeType, char **parentName, s32 *viewMode,
                            char **viewTables)
{
    archive->ops->getInt32(archive, 21, storeType);
    // A store type that cannot be read is not a failure: the record counts as type 0 and the
    // result is 0. The error has to be cleared, or a later lastErr on the same archive, such as
    // the one in IArchiveCreateDBVirModeDes, could report this old failure as its own.
    if (lastErr(archive) != 0) {
        *storeType = 0;
        archive->ops->clearLastError(archive);
        return 0;
    }
    // For other store types the remaining outputs are not written, so the caller must initialise
    // them, as getCreateDbDesFromArchBuff does.
    if (*storeType == VORN_INST_STORE_VIEW) {
        archive->ops->getString(archive, 24, parentName);
        archive->ops->getInt32(archive, 22, viewMode);
        archive->ops->getString(archive, 23, viewTables);
    }
    return lastErr(archive);
}

// Treats item 25 as optional. A read error turns into option 0 and a cleared archive error, and
// the function returns 0 either way, so only the log distinguishes a stored 0 from a missing item.
s32 IArchiveCreateDBVirModeDes(ARCHIVE_OBJ_S *archive, s32 *option)
{
    archive->ops->getInt32(archive, 25, option);
    s32 ret = lastErr(archive);
    if (ret != 0) {
        VORN_LOG_INFO("get db vir mode des archive  (ret code:%d).", ret);
        *option = 0;
        archive->ops->clearLastError(archive);
    }
    return 0;
}

s32 IArchiveDelDBDes(ARCHIVE_OBJ_S *archive, char **dbName)
{
    archive->ops->getString(archive, 20, dbName);
    return lastErr(archive);
}

s32 IArchiveOpenDBDes(ARCHIVE_OBJ_S *archive, char **dbName) { return IArchiveDelDBDes(archive, dbName); }

s32 IArchiveDBIdDes(ARCHIVE_OBJ_S *archive, s32 *dbId)
{
    archive->ops->getInt32(archive, 21, dbId);
    return lastErr(archive);
}

s32 IArchiveCloseDBDes(ARCHIVE_OBJ_S *archive, s32 *dbId) { return IArchiveDBIdDes(archive, dbId); }
s32 IArchiveFlushDBDes(ARCHIVE_OBJ_S *archive, s32 *dbId) { return IArchiveDBIdDes(archive, dbId); }

s32 IArchiveTableDes(ARCHIVE_OBJ_S *archive, char **tableName)
{
    archive->ops->getString(archive, 39, tableName);
    return lastErr(archive);
}

s32 IArchiveDBInfo(ARCHIVE_OBJ_S *archive, char **path, char **dbName, u32 *option, u16 *nodeId)
{
    archive->ops->getString(archive, 0, path);
    archive->ops->getString(archive, 1, dbName);
    archive->ops->getUint32(archive, 2, option);
    archive->ops->getUint16(archive, 3, nodeId);
    return lastErr(archive);
}

s32 IArchiveImportInfo(ARCHIVE_OBJ_S *archive, char **dbName, u32 *command)
{
    archive->ops->getUint32(archive, 2, command);
    archive->ops->getString(archive, 1, dbName);
    return lastErr(archive);
}

ARCHIVE_OBJ_S *createDbDesArch(const char *dbName, const char *typeName, s32 storeType, const char *parentName,
                               s32 viewMode, const char *viewTables, s32 virOption)
{
    // Only the two names that go into each create record are checked. parentName and viewTables
    // matter just for VORN_INST_STORE_VIEW and may be NULL otherwise.
    if (dbName == nullptr || typeName == nullptr) {
        VORN_LOG_ERR("check param fail when create db description.");
        return nullptr;
    }
    // Item numbers start at 0 and the highest one written here is 25, the option, hence room for
    // 26. A new item 26 would need a larger count. The lambdas capture the parameters by
    // reference, so they must not be kept beyond this call.
    return newArchRecord(
        createArchiveObjWithItemNum(26), VORN_OP_CREATE_DB, {"", "db description"},
        {{[&](ARCHIVE_OBJ_S *a) { return OArchiveCreateDBDes(a, dbName, typeName); }},
         {[&](ARCHIVE_OBJ_S *a) { return OArchiveCreateViewDBDes(a, storeType, parentName, viewMode, viewTables); },
          "view db description"},
         {[&](ARCHIVE_OBJ_S *a) { return OArchiveCreateDBVirModeDes(a, virOption); }, "rv db mode description"}});
}

ARCHIVE_OBJ_S *deleteDbDesArch(const char *dbName)
{
    if (dbName == nullptr) {
        VORN_LOG_ERR("check param fail when create delete db description.");
        return nullptr;
    }
    return newArchRecord(createArchiveObj(), VORN_OP_DELETE_DB, {"", "delete db description"},
                         {{[&](ARCHIVE_OBJ_S *a) { return OArchiveDelDBDes(a, dbName); }}});
}

ARCHIVE_OBJ_S *openDbDesArch(const char *dbName)
{
    if (dbName == nullptr) {
        VORN_LOG_ERR("check param fail when create open db description.");
        return nullptr;
    }
    return newArchRecord(createArchiveObj(), VORN_OP_OPEN_DB, {"", "open db description"},
                         {{[&](ARCHIVE_OBJ_S *a) { return OArchiveOpenDBDes(a, dbName); }}});
}

// Close and flush requests differ only in the opcode passed on; createDbIdDesArch does the rest.
ARCHIVE_OBJ_S *closeDbDesArch(s32 dbId) { return createDbIdDesArch(dbId, VORN_OP_CLOSE_DB); }
ARCHIVE_OBJ_S *flushDbDesArch(s32 dbId) { return createDbIdDesArch(dbId, VORN_OP_FLUSH_VIEW_DB); }

ARCHIVE_OBJ_S *createTableDesArch(const char *tableName)
{
    if (tableName == nullptr) {
        VORN_LOG_ERR("check param fail when create table description.");
        return nullptr;
    }
    return newArchRecord(createArchiveObj(), VORN_OP_CREATE_TABLE_DES, {"", "table description"},
                         {{[&](ARCHIVE_OBJ_S *a) { return OArchiveTableDes(a, tableName); }}});
}

// Adds a record to an archive that the caller already owns and still owns on failure. Nothing is
// freed here; createDbIdDesArch relies on that and frees the archive itself.
s32 addDbIdToArchive(ARCHIVE_OBJ_S *archive, s32 dbId, u64 opcode)
{
    if (archive == nullptr) {
        return -1;
    }
    return writeArchRecord(archive, opcode, {"", "db id description"},
                           {{[&](ARCHIVE_OBJ_S *a) { return OArchiveDBIdDes(a, dbId); }}});
}

// Stores the id in item 21 like addDbIdToArchive, but under a fixed opcode, so IArchiveDBIdDes can
// read either record.
s32 addScanDbIdToArchive(ARCHIVE_OBJ_S *archive, s32 dbId)
{
    if (archive == nullptr) {
        return -1;
    }
    return writeArchRecord(archive, VORN_OP_SCAN_DB_ID, {"", "scan db id description"},
                           {{[&](ARCHIVE_OBJ_S *a) { return OArchiveDBIdDes(a, dbId); }, "db id description"}});
}

ARCHIVE_OBJ_S *createDbIdDesArch(s32 dbId, u64 opcode)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    // A NULL archive short-circuits the test, so nothing is written to it. Both failures then
    // share one cleanup path, where freeArchiveObj may receive NULL.
    if (a == nullptr || addDbIdToArchive(a, dbId, opcode) != 0) {
        VORN_LOG_ERR("add db id to archive fail when create db id description.");
        freeArchiveObj(a);
        return nullptr;
    }
    return a;
}

ARCHIVE_OBJ_S *createDbInfoArch(const char *path, const char *dbName, u32 option, u64 opcode)
{
    // The node id is taken from the local node rather than from a parameter, so the record names
    // the node that built it.
    u16 nodeId = getLocalNodeId();
    return newArchRecord(newArchiveObj(1, 5), opcode, {"", "db info description"},
                         {{[&](ARCHIVE_OBJ_S *a) { return OArchiveDBInfo(a, path, dbName, option, nodeId); }}});
}

ARCHIVE_OBJ_S *createProcInstanceArch(const char *dbName, u32 command, u64 opcode)
{
    return newArchRecord(newArchiveObj(1, 5), opcode, {"", "instance command description"},
                         {{[&](ARCHIVE_OBJ_S *a) { return OArchiveImportInfo(a, dbName, command); }}});
}

namespace {

// Reads the next record (any opcode) and one item through reader.
template <typename Reader>
s32 readNextRecord(ARCHIVE_OBJ_S *archive, Reader reader, const char *what)
{
    u64 opcode = 0;
    // The record must be started before reader runs, because the item getters work on the current
    // record. The opcode is received but not compared, so the caller must already know which
    // request the archive holds.
    s32 ret = IArchiveStartObjOper(archive, &opcode);
    if (ret != 0) {
        VORN_LOG_ERR("start archive failed (error code:%d) when get description of %s.", ret, what);
        return -1;
    }
    // Both kinds of failure come back as -1; the archive's own error code appears only in the log
    // line.
    ret = reader();
    if (ret != 0) {
        VORN_LOG_ERR("parse db des archive failed (error code:%d) when get description of %s.", ret, what);
        return -1;
    }
    return 0;
}

}  // namespace

s32 getDelDbDesArch(ARCHIVE_OBJ_S *archive, char **dbName)
{
    if (archive == nullptr || dbName == nullptr) {
        return -1;
    }
    return readNextRecord(archive, [&] { return IArchiveDelDBDes(archive, dbName); }, "delete db");
}

s32 getFlushDbDesArch(ARCHIVE_OBJ_S *archive, s32 *dbId)
{
    if (archive == nullptr || dbId == nullptr) {
        return -1;
    }
    return readNextRecord(archive, [&] { return IArchiveFlushDBDes(archive, dbId); }, "delete db");
}

s32 getCloseDbDesArch(ARCHIVE_OBJ_S *archive, s32 *dbId)
{
    if (archive == nullptr || dbId == nullptr) {
        VORN_LOG_ERR("check param fail when get description of close db.");
        return -1;
    }
    return readNextRecord(archive, [&] { return IArchiveCloseDBDes(archive, dbId); }, "close db");
}

s32 getDelDbDesFromArchBuff(const void *buffer, u32 length, char dbName[32])
{
    ArchiveOwner owner{deserArchiveObj(buffer, length)};
    if (owner.a == nullptr) {
        VORN_LOG_ERR("get delete db des from archive buff fail, can not deserialize buff.");
        return -1;
    }
    char *name = nullptr;
    // The copy runs only after a successful read and while owner still holds the archive that name
    // points into. A name that is still NULL is refused by copyVornName, so dbName changes only
    // when the function returns 0.
    if (getDelDbDesArch(owner.a, &name) != 0 || copyVornName(dbName, VORN_NAME_LEN, name) != 0) {
        VORN_LOG_ERR("get delete db des from archive buff fail, can not get storage type and db name");
        return -1;
    }
    return 0;
}

s32 getFlushDbDesFromArchBuff(const void *buffer, u32 length, s32 *dbId)
{
    ArchiveOwner owner{deserArchiveObj(buffer, length)};
    if (owner.a == nullptr) {
        VORN_LOG_ERR("get flush db des from archive buff fail, can not deserialize buff.");
        return -1;
    }
    // A NULL dbId is caught inside getFlushDbDesArch, after the buffer has been deserialised. The
    // id is a plain integer, so it stays valid once owner frees the archive.
    if (getFlushDbDesArch(owner.a, dbId) != 0) {
        VORN_LOG_ERR("get flush db des from archive buff fail, can not get storage type and db name");
        return -1;
    }
    return 0;
}

s32 getCloseDbDesFromArchBuff(const void *buffer, u32 length, s32 *dbId)
{
    ArchiveOwner owner{deserArchiveObj(buffer, length)};
    if (owner.a == nullptr) {
        VORN_LOG_ERR("get close db des from buff fail, can not deserialize buff.");
        return -1;
    }
    if (getCloseDbDesArch(owner.a, dbId) != 0) {
        VORN_LOG_ERR("get close db des from archive fail.");
        return -1;
    }
    return 0;
}

// Reads names, then the view part, then the option. Outputs may be partly filled when -1 is
// returned: if the parent name does not fit, dbName and typeName are already written, but
// storeType and virOption are not.
s32 getCreateDbDesFromArchBuff(const void *buffer, u32 length, char dbName[32], char typeName[32], u32 *storeType,
                               char parentName[32], u32 *virOption)
{
    ArchiveOwner owner{deserArchiveObj(buffer, length)};
    ARCHIVE_OBJ_S *a = owner.a;
    if (a == nullptr) {
        VORN_LOG_ERR("get create db des from archive buff fail, can not deserialize buff.");
        return -1;
    }
    u64 opcode = 0;
    char *name = nullptr;
    char *type = nullptr;
    // The left-to-right order matters: start the record, read the two pointers, then copy them. A
    // failure at one step keeps the later ones from using an unset pointer.
    if (IArchiveStartObjOper(a, &opcode) != 0 || IArchiveCreateDBDes(a, &name, &type) != 0 ||
        copyVornName(dbName, VORN_NAME_LEN, name) != 0 || copyVornName(typeName, VORN_NAME_LEN, type) != 0) {
        VORN_LOG_ERR("get create db des from archive buff fail, can not get storage type and db name");
        return -1;
    }
    s32 store = 0;
    char *parent = nullptr;
    s32 viewMode = 0;
    char *viewTables = nullptr;
    // parentName is filled only for store type 1 and otherwise keeps its previous content. A
    // record without a store type gives store 0, skips the copy and still succeeds. viewMode and
    // viewTables are read but not passed on to the caller.
    if (IArchiveCreateViewDBDes(a, &store, &parent, &viewMode, &viewTables) != 0 ||
        (store == 1 && copyVornName(parentName, VORN_NAME_LEN, parent) != 0)) {
        VORN_LOG_ERR("get create view db des from archive buff fail, can not get storage type and db name");
        return -1;
    }
    *storeType = (u32)store;
    // The result of the next call can be dropped, because that reader returns 0 on every path and
    // sets option to 0 when the item is missing.
    s32 option = 0;
    (void)IArchiveCreateDBVirModeDes(a, &option);
    *virOption = (u32)option;
    return 0;
}

s32 getDBInfoFromArch(ARCHIVE_OBJ_S *archive, char **path, char **dbName, u32 *option, u16 *nodeId)
{
    // The archive is moved to its first record before reading, so this works even after other
    // records have been read from it. getInstanceCmdFromArch, by contrast, continues from the
    // current position.
    u64 opcode = 0;
    (void)mvArchiveObjFristOperPos(archive);
    s32 ret = IArchiveStartObjOper(archive, &opcode);
    if (ret != 0) {
        VORN_LOG_ERR("start archive failed (error code:%d).", ret);
        return -1;
    }
    // The outputs are set before the path is checked, so a refused path still leaves *path
    // pointing at the refused string. Callers must go by the return value, not by the pointers.
    ret = IArchiveDBInfo(archive, path, dbName, option, nodeId);
    if (ret != 0) {
        VORN_LOG_ERR("parse db info archive failed (error code:%d).", ret);
        return -1;
    }
    // The package path names a file in a package directory: it must be
    // absolute and cannot climb out of a directory.
    if (!vornPathIsPlain(*path)) {
        VORN_LOG_ERR("parse db info archive failed, package path refused.");
        return -1;
    }
    return 0;
}

s32 getInstanceCmdFromArch(ARCHIVE_OBJ_S *archive, char **dbName, u32 *command)
{
    u64 opcode = 0;
    // Takes the next record whatever its opcode, so a second call on the same archive would try to
    // start the record after it.
    s32 ret = IArchiveStartObjOper(archive, &opcode);
    if (ret != 0) {
        VORN_LOG_ERR("start archive failed (error code:%d).", ret);
        return -1;
    }
    ret = IArchiveImportInfo(archive, dbName, command);
    if (ret != 0) {
        VORN_LOG_ERR("parse db import info archive failed (error code:%d).", ret);
        return -1;
    }
    return 0;
}
