// Object descriptions: the registry of database types and, per type, its
// tables with their attributes, key and indexes, and the type's capabilities
// (read cache, NVRAM write cache, export and import, start priority).
//
// The registry is loaded once from a text description file (initPLOVManager,
// "/etc/vorn-objects.conf"; the format is described in vorn-objects.conf of
// this folder). A description handed out is the registry's own record and
// stays valid for the life of the process; callers never free it.
//
// A description has the byte layout the schema catalogue also builds for
// tables added by upgrades (a 688-byte header and 296-byte attribute entries),
// so readers work on both alike. The registry's records carry one zeroed entry
// after the last attribute, so getNextAttrDesc is never NULL after the last.
#ifndef VORN_OUTSIDE_OBJDESC_OBJDESC_H
#define VORN_OUTSIDE_OBJDESC_OBJDESC_H

#include <stddef.h>

#include "platform/types.h"

#define PLOV_NAME_LEN 128u
#define PLOV_DB_TYPE_LEN 32u
#define PLOV_RECORD_VERSION 20140808u
#define PLOV_DEFAULT_CONF "/etc/vorn-objects.conf"

// Attribute types are the cell types 0 to 10; 14 is an attribute without a
// column.
#define PLOV_ATTR_TYPE_TEXT 8u
#define PLOV_ATTR_TYPE_BLOB 9u
#define PLOV_ATTR_TYPE_NO_COLUMN 14u

// Index kinds of an attribute.
#define PLOV_INDEX_MULTI 1u
#define PLOV_INDEX_SINGLE 2u
#define PLOV_INDEX_UNIQUE 3u

typedef struct tagPLOV_ATTR_DESC_S {
    char attrName[PLOV_NAME_LEN];   // 0
    char aliasName[PLOV_NAME_LEN];  // 128
    u8 reserved0[4];                // 256
    u32 size;                       // 260: size of one element
    u32 count;                      // 264: element count
    u16 type;                       // 268
    u8 reserved1[2];
    u32 version;                    // 272
    u8 reserved2[4];
    u64 reserved3;                  // 280
    u64 extendAttr;                 // 288
} PLOV_ATTR_DESC_S;

typedef struct tagPLOV_OBJ_DESC_S {
    char marker[PLOV_NAME_LEN];   // 0: set only on descriptions built from schema rows
    char objName[PLOV_NAME_LEN];  // 128
    u8 reserved0[12];             // 256
    u32 version;                  // 268
    u8 reserved1[256];            // 272
    char keyName[PLOV_NAME_LEN];  // 528
    u32 attrNum;                  // 656
    u8 reserved2[12];             // 660
    u8 upgradeAccess;             // 672: writes allowed during an online upgrade
    u8 reserved3[8];              // 673
    u8 caseSensitive;             // 681: 1 keys compare with case
    u8 virtualDb;                 // 682: the type serves virtual databases
    u8 reserved4[5];              // 683
    // 688: attribute entries follow
} PLOV_OBJ_DESC_S;

#ifdef __cplusplus
static_assert(sizeof(PLOV_ATTR_DESC_S) == 296, "attribute entry layout");
static_assert(offsetof(PLOV_ATTR_DESC_S, type) == 268 && offsetof(PLOV_ATTR_DESC_S, extendAttr) == 288, "attribute");
static_assert(sizeof(PLOV_OBJ_DESC_S) == 688, "header layout");
static_assert(offsetof(PLOV_OBJ_DESC_S, keyName) == 528 && offsetof(PLOV_OBJ_DESC_S, attrNum) == 656, "header");
static_assert(offsetof(PLOV_OBJ_DESC_S, caseSensitive) == 681 && offsetof(PLOV_OBJ_DESC_S, virtualDb) == 682, "header");
#endif

// One index attribute entry of getIndexAttrByobjName.
typedef struct tagPLOV_INDEX_ATTR_S {
    char attrName[PLOV_NAME_LEN];
    u64 indexKind;
    struct tagPLOV_INDEX_ATTR_S *next;
} PLOV_INDEX_ATTR_S;

#ifdef __cplusplus
extern "C" {
#endif

// Loads the registry from "/etc/vorn-objects.conf"; 0 or -1 (nothing loaded).
s32 initPLOVManager(void);
// Loads the registry from a file, replacing what was loaded; 0 or -1.
s32 initPLOVManagerFromFile(const char *path);
void finiPLOVManager(void);

// Table and attribute names are found as SQLite finds them, whatever their
// ASCII letter case (platform/sql_name.h); the description found carries
// the stored spelling.
PLOV_OBJ_DESC_S *findObjectDescByObjName(const char *objName);
// A malloc'ed array of the type's descriptions in file order (free with
// freeObjectDescList); 0, or -1 for an unknown type.
s32 findObjectDescsByDbType(const char *dbType, PLOV_OBJ_DESC_S ***descs, u32 *count);
s32 findObjectDescsByDbTypeAndTableName(const char *dbType, const char *tableName, PLOV_OBJ_DESC_S ***descs,
                                        u32 *count);
void freeObjectDescList(PLOV_OBJ_DESC_S **descs);
PLOV_ATTR_DESC_S *getFirstAttrDesc(PLOV_OBJ_DESC_S *desc);
PLOV_ATTR_DESC_S *getNextAttrDesc(PLOV_OBJ_DESC_S *desc, PLOV_ATTR_DESC_S *cur);
PLOV_ATTR_DESC_S *findAttrDescByAttrName(PLOV_OBJ_DESC_S *desc, const char *attrName);
// Cell type of the key attribute, or -1.
s32 getObjectKeyTypeOfDesc(const PLOV_OBJ_DESC_S *desc);
bool isDbObjCaseSensitiveByDesc(const PLOV_OBJ_DESC_S *desc);
bool isObjSupUpgradeAccessByDesc(const PLOV_OBJ_DESC_S *desc);
// Attributes that have a column.
u32 getNoStructFieldNum(const PLOV_OBJ_DESC_S *desc);

// The SQL type text of an attribute type (at most 15 characters); 0 or -1.
s32 getSqliteType(u16 attrType, char *out);
// The cell type of an attribute type (0-10), or -1.
s32 getVornCellType(u16 attrType);

// Index entries of an object: kind-1 entries in multi, other kinds in other,
// each in attribute order (free both with freeAttrDescList); 0, -1 unknown.
s32 getIndexAttrByobjName(const char *objName, PLOV_INDEX_ATTR_S **multi, PLOV_INDEX_ATTR_S **other);
void freeAttrDescList(PLOV_INDEX_ATTR_S *list);

// Database types.
bool isDBTypeExist(const char *dbType);
bool isDbObjSupportReadCache(const char *dbType);
bool isDbObjSupportWriteCache(const char *dbType);
bool isDbObjSupportImportExport(const char *dbType);
// Start priority of the type; 0xFF for an unknown type.
u8 getDbObjStartPriority(const char *dbType);
// A malloc'ed array of 32-byte type names (free with freeRegistedDbTypeList).
s32 findAllRegistedDbType(char (**types)[PLOV_DB_TYPE_LEN], u32 *count);
s32 findAllRegistedDbTypeByPriority(u8 priority, char (**types)[PLOV_DB_TYPE_LEN], u32 *count);
void freeRegistedDbTypeList(char (*types)[PLOV_DB_TYPE_LEN]);

#ifdef __cplusplus
}
#endif

#endif
