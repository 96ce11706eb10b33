// The registry of virtual databases: one record per virtual database, kept
// in one list under one read-write lock, the id counter, the choice of the
// real database a new one lives in, and the name its tables take there.
#ifndef VORN_SERVER_VIRTUAL_VIR_DB_INFO_H
#define VORN_SERVER_VIRTUAL_VIR_DB_INFO_H

#include <list>
#include <vector>

#include "platform/types.h"
#include "server/core/serv_facts.h"

enum VORN_VIR_DB_STATUS_E : u32 {
    VORN_VIR_DB_STATUS_INIT = 0,
    VORN_VIR_DB_STATUS_CREATING = 1,
    VORN_VIR_DB_STATUS_CREATED = 2,
    VORN_VIR_DB_STATUS_DELETING = 3,
    VORN_VIR_DB_STATUS_DELETED = 4,
};

constexpr u32 VORN_VIR_NAME_LEN = 32;
// Virtual databases per database type, and per real database.
constexpr u32 VORN_VIR_DB_MAX_PER_TYPE = 256;
// A table's name inside its real database: at most 63 characters, the width
// the set requests' table-name record and the converted operations carry.
constexpr u32 VORN_VIR_TABLE_NAME_MAX = 63;
// (The ids of virtual databases, from VORN_VIR_DB_ID_FIRST downward, are
// named in server/core/serv_facts.h.)

struct VirDbInfo {
    s32 virDbId;
    char virDbName[VORN_VIR_NAME_LEN];
    s32 realDbId;
    char realDbName[VORN_VIR_NAME_LEN];
    u32 status;
    char dbType[VORN_VIR_NAME_LEN];
    u32 sn;
};

struct VirDbNode {
    s32 virDbId;
    char virDbName[VORN_VIR_NAME_LEN];
    u32 sn;
    u32 status;
};

struct RealDbNode {
    s32 realDbId;
    char realDbName[VORN_VIR_NAME_LEN];
    char dbType[VORN_VIR_NAME_LEN];
    s32 count;
    std::vector<VirDbNode> members;
};

using RealDbList = std::list<RealDbNode>;
using VirDbNodeList = std::vector<VirDbNode>;
using VirDbFilter = bool (*)(const VirDbInfo *rec, const void *arg);

s32 initVirDbInfoModule();
s32 exitVirDbInfoModule();

void writeLockVirDbInfoList();
void readLockVirDbInfoList();
void unLockVirDbInfoList();

// Under the caller's lock (the write lock where the list changes). A lookup
// answers a pointer into the list, valid while the lock is held.
s32 addVirDbInfoToList(VirDbInfo *rec);
s32 delVirDbInfoFromList(s32 virDbId);
VirDbInfo *getVirDbInfoByDbId(s32 virDbId);
VirDbInfo *getVirDbInfoByName(const char *name);
s32 updateVirDbStatus(s32 virDbId, u32 status);
s32 virDbInfoCount();

// These take the list lock themselves.
s32 getRealDbOfExistVirDb(RealDbList *list, VirDbFilter filter, const void *arg);
s32 getAllRealDbOfExistVirDb(RealDbList *list);
s32 getRealDbByDbType(RealDbList *list, const char *dbType);
bool isVirDbNumReachMax(const char *dbType);
s32 findAllNeedRecoverVirDb(VirDbNodeList *list);
bool isAllVirDbRecover();
s32 stopLoadVirMeta();
// A copy of the record: 0, or -1 when there is none.
s32 copyVirDbInfo(s32 virDbId, VirDbInfo *out);

s32 assignVirDbIdByType(s32 *virDbId);
// The counter's value (0 before any id was handed out or loaded).
s32 getMinVirDbId();
s32 assignRealDbInfoByType(const char *dbType, s32 *realDbId, char realDbName[VORN_VIR_NAME_LEN]);
bool isOperVirDbById(s32 dbId);
s32 isDbTypeSupportVirDb(const char *dbType, bool *support);
RealDbNode *findRealDbNode(RealDbList *list, s32 realDbId);
void freeRealDbList(RealDbList *list);
void freeVirDbListOfRealDbList(VirDbNodeList *list);

// The table's name inside the real database, "%s_%d_%d" of the table, the
// id's absolute value and the serial number, rewritten in place: 0, or -1
// (the name untouched) when it would pass 63 characters. A longer name is
// never cut: two virtual databases would share one table.
s32 makeVirDbName(char name[128], s32 virDbId, u32 sn);
// 0 when every table of the type fits its mapped name for this id and
// serial number, else -1 with the first table that does not.
s32 checkVirDbNamesFit(const char *dbType, s32 virDbId, u32 sn);

// Adds a record read from the metadata database (the row reader's hook).
// Ids are handed out below the lowest one loaded, so a new master would
// give again the id of a deleted virtual database whose row had gone, and a
// client still holding that id would reach another database. The deletion of
// a database whose id no other kept row undercuts therefore keeps its row,
// with status VORN_VIR_DB_STATUS_DELETED: loaded, such a row only keeps its
// id from being given again. True when the deletion of this id must keep its
// row so; the caller then notes it kept.
bool keepsRowOfDeletedVirDb(s32 virDbId);
void noteKeptRowOfDeletedVirDb(s32 virDbId);
// The kept rows above the id, forgotten here: a row kept for a lower id
// makes them useless, so the write that keeps it deletes them.
std::vector<s32> takeKeptRowsAbove(s32 virDbId);
s32 addLoadedVirDbInfo(s32 virDbId, const char *virDbName, u32 status, s32 realDbId, const char *realDbName,
                       const char *dbType, u32 sn);

#endif
