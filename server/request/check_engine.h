// The check engine: server transactions, the request checks by type, the
// operation checks against the check index, after-disk updates and
// rollbacks, and the loading of the index.
#ifndef VORN_SERVER_REQUEST_CHECK_ENGINE_H
#define VORN_SERVER_REQUEST_CHECK_ENGINE_H

#include "outside/nodefabric/archive.h"
#include "outside/objdesc/objdesc.h"
#include "platform/types.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/seri_id.h"
#include "server/request/check_hash.h"
#include "server/request/ops_queue.h"
#include "server/request/request.h"

struct UpgradeTableCheckInfo;

struct ServTrans {
    const VornSeriId *seriId;
    VornSeriId seriIdValue;  // the client serial id as read from the archive
    u64 serialNum;
    u16 type;
    u32 msgLength;
    void *msg;
    ARCHIVE_OBJ_S *archive;
    u32 schemaVersion;
    s32 dbId;
    char dbName[32];
    s32 retryCount;
    s32 createdStoreType;
    u64 arrivalTime;
    u64 checkStartTime;
    u64 deserTime;
    u64 opsCheckedTime;
    u64 resultTime;
    u64 submittedTime;
    UpgradeTableCheckInfo *upgradeInfo;
};

// Operation data of create, delete and flush database.
struct DbOpInfo {
    s32 dbId;
    char name[32];
    char type[32];
    u32 storeType;
    char parent[32];
    u32 virtualMode;
};

// Operation data of a row or table operation of a set request.
struct SetItemDes {
    RowOperation op;
    PLOV_OBJ_DESC_S *desc;
    char keyText[VORN_CHECK_KEY_LEN];  // the key text, lower-cased for tables that ignore case
    // A description built from the database's schema catalogue (desc then
    // points to it), freed with the item.
    PLOV_OBJ_DESC_S *builtDesc = nullptr;
    SetItemDes() = default;
    SetItemDes(const SetItemDes &) = delete;
    SetItemDes &operator=(const SetItemDes &) = delete;
    ~SetItemDes();
};

// What a schema operation's rollback does with its check-index key: restore
// the state it had (VORN_PROC_REQ_DOING or VORN_PROC_REQ_DONE), or remove a
// key the operation added.
constexpr u32 RESTORE_REMOVE = 2;

struct SchemaOpsInfo {
    char table[128];
    char field[128];
    u32 restoreState;  // a CheckProcState, or RESTORE_REMOVE
};

// Operation checks, after-disk updates and rollbacks.
s32 checkOpVaild(OpsInfo *op);
s32 rollBackCurrentOp(OpsInfo *op);
void vornServUpdateHashTable(OpsInfo *op);
void rollbackOpsInHashTable(s32 dbId, u64 serialNum, u8 fromOldest);
s32 vornServUpdateReqCheck(s32 result, s32 dbId, u64 serialNum);
// A write that failed alone on a statement error: its claims are released
// as by a rollback, without taking the server out of service.
void vornServReleaseReqCheck(s32 dbId, u64 serialNum);
s32 updateViewDbHashTable(s32 dbId, const char *dbName);

// Request checks by type.
s32 checkTransItem(u64 serialNum, void *data, void (*freeData)(void *), u64 opCode, s32 dbId, u32 schemaVersion);
s32 processCreateDBReqCheck(ServTrans *trans);
s32 processDeleteDBReqCheck(ServTrans *trans);
s32 processSetReqCheck(ServTrans *trans);
s32 processFlushDBReqCheck(ServTrans *trans);
s32 processOpenDBReqCheck(ServTrans *trans);
s32 processScanDBReqCheck(ServTrans *trans);
s32 processUpgradeTblReqCheck(ServTrans *trans);

// Loading the index.
s32 loadKeyAndVersionInfo(DBHashTable *index, s32 dbId, const char *table, const char *objName,
                          const char *keyText);
s32 vornCheckConvertKeyValue(const char *src, char *dst, u32 size);
s32 loadTableInfo(PLOV_OBJ_DESC_S *desc, DBHashTable *index);
// Whether the database's file holds table laid out as desc (every column the
// description gives it is a column of the table): 1 it does, 0 it holds no
// such table or another layout, -1 the file cannot be read. The index is
// built from the descriptions at start, so a table made under a new name, or
// one deleted, is known for sure only here.
s32 isTableLaidOutInFile(s32 dbId, const char *table, PLOV_OBJ_DESC_S *desc);
// The table key of table and the column keys of desc, each when absent; the
// caller holds the index's mutex.
s32 loadTableKeysLocked(PLOV_OBJ_DESC_S *desc, const char *table, DBHashTable *index);
s32 loadDBInfo(const char *dbType, s32 dbId);
s32 loadSingleDBInfo(const char *dbName);
// Start-work steps, on the master only: the units of every instance, of the
// view instances and of the disk instances of one start priority.
s32 startOpsCheckModule(u8 priority);
s32 startViewDbCheckModule(u8 priority);
s32 startDiskDbCheckModule(u8 priority);
s32 stopOpsCheckModule();
// The tables of a virtual database into its real database's index, under
// their names there.
s32 loadDiskVirDBInfo(const char *dbType, s32 realDbId, s32 virDbId, u32 sn);
s32 getTableName(const char *list, u32 *pos, char name[100]);

void freeSetItemDes(void *data);
void freeDbOpInfo(void *data);

#endif
