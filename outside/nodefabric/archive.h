// Archive objects: ordered records, each with a u64 opcode and numbered, typed
// items. One serialised layout serves every sender and reader in the system.
//
// Reading and writing go through the operation table `ops`; errors are sticky:
// a failed set, or a get of an absent or mistyped item, records an error code
// that getLastError reports until clearLastError. Strings and blobs handed out
// by the getters point into the archive and stay valid until freeArchiveObj,
// even when the item is written again later.
//
// An archive belongs to one thread at a time; it has no lock of its own.
#ifndef VORN_OUTSIDE_NODEFABRIC_ARCHIVE_H
#define VORN_OUTSIDE_NODEFABRIC_ARCHIVE_H

#include "platform/types.h"

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// Error codes of the archive library (results and sticky errors).
#define ARCHIVE_OK 0
// An absent item, as the server and the client codecs expect it.
#define ARCHIVE_ERR_ITEM_ABSENT 0x1000300
// An absent item in the flavour that the cluster-monitor protocol expects
// (chosen per archive with setArchiveObjAbsentItemError; travels with it).
#define ARCHIVE_ERR_ITEM_ABSENT_MON 0x3000003
#define ARCHIVE_ERR_ITEM_TYPE 0x1000301   // item holds another type
#define ARCHIVE_ERR_ITEM_RANGE 0x1000302  // item number not below the capacity
#define ARCHIVE_ERR_PARAM 0x1000303       // null or invalid argument
#define ARCHIVE_ERR_NO_MEMORY 0x1000304   // allocation failed or size too large
#define ARCHIVE_ERR_NO_RECORD 0x1000305   // no record at this position
#define ARCHIVE_ERR_BUFFER 0x1000306      // output buffer too small

// Default item capacity: item numbers 0 to 51.
#define ARCHIVE_DEFAULT_ITEM_NUM 52
// Largest item capacity an archive may be created or received with.
#define ARCHIVE_MAX_ITEM_NUM 1024

// Serialised head: magic and version.
#define ARCHIVE_SER_MAGIC 0x43524156u  // "VARC" in little-endian byte order
#define ARCHIVE_SER_VERSION 1
#define ARCHIVE_SER_HEAD_LEN 20

typedef struct tagARCHIVE_OPS_S ARCHIVE_OPS_S;

typedef struct tagARCHIVE_OBJ_S {
    u32 recordNum;    // records held
    u32 recordIndex;  // index of the current record (recordNum when none)
    u32 itemNum;      // item capacity: item numbers stay below it
    bool initFlag;    // true while the archive is valid
    void *dataBuff;   // the library's own state
    ARCHIVE_OPS_S *ops;
} ARCHIVE_OBJ_S;

struct tagARCHIVE_OPS_S {
    s32 (*startRecord)(ARCHIVE_OBJ_S *archive, u64 opcode);
    s32 (*endRecord)(ARCHIVE_OBJ_S *archive);
    s32 (*setRecordOpcode)(ARCHIVE_OBJ_S *archive, u64 opcode);
    s32 (*getRecordOpcode)(ARCHIVE_OBJ_S *archive, u64 *opcode);
    void (*setString)(ARCHIVE_OBJ_S *archive, u32 item, const char *value);
    void (*setUint64)(ARCHIVE_OBJ_S *archive, u32 item, u64 value);
    void (*setUint32)(ARCHIVE_OBJ_S *archive, u32 item, u32 value);
    void (*setUint16)(ARCHIVE_OBJ_S *archive, u32 item, u16 value);
    void (*setUint8)(ARCHIVE_OBJ_S *archive, u32 item, u8 value);
    void (*setInt64)(ARCHIVE_OBJ_S *archive, u32 item, s64 value);
    void (*setInt32)(ARCHIVE_OBJ_S *archive, u32 item, s32 value);
    void (*setInt16)(ARCHIVE_OBJ_S *archive, u32 item, s16 value);
    void (*setInt8)(ARCHIVE_OBJ_S *archive, u32 item, s8 value);
    void (*setBlob)(ARCHIVE_OBJ_S *archive, u32 item, const void *data, u32 len);
    s32 (*getLastError)(ARCHIVE_OBJ_S *archive);
    void (*getString)(ARCHIVE_OBJ_S *archive, u32 item, char **value);
    void (*getUint64)(ARCHIVE_OBJ_S *archive, u32 item, u64 *value);
    void (*getUint32)(ARCHIVE_OBJ_S *archive, u32 item, u32 *value);
    void (*getUint16)(ARCHIVE_OBJ_S *archive, u32 item, u16 *value);
    void (*getUint8)(ARCHIVE_OBJ_S *archive, u32 item, u8 *value);
    void (*getInt64)(ARCHIVE_OBJ_S *archive, u32 item, s64 *value);
    void (*getInt32)(ARCHIVE_OBJ_S *archive, u32 item, s32 *value);
    void (*getInt16)(ARCHIVE_OBJ_S *archive, u32 item, s16 *value);
    void (*getInt8)(ARCHIVE_OBJ_S *archive, u32 item, s8 *value);
    void (*getBlob)(ARCHIVE_OBJ_S *archive, u32 item, u8 **data, u32 *len);
    // Search from the last record backwards for one whose item holds the
    // value; it becomes current. 0, or ARCHIVE_ERR_NO_RECORD when none.
    s32 (*backSearchInt64)(ARCHIVE_OBJ_S *archive, u32 item, s64 value);
    s32 (*backSearchUint16)(ARCHIVE_OBJ_S *archive, u32 item, u16 value);
    s32 (*backSearchString)(ARCHIVE_OBJ_S *archive, u32 item, const char *value);
    void (*clearLastError)(ARCHIVE_OBJ_S *archive);
};

// Creation. recordNum is the number of records the caller expects (room is
// reserved; more may be added); itemNum bounds the item numbers (1 to
// ARCHIVE_MAX_ITEM_NUM). NULL on failure.
ARCHIVE_OBJ_S *createArchiveObj(void);
ARCHIVE_OBJ_S *createArchiveObjWithItemNum(u32 itemNum);
ARCHIVE_OBJ_S *createArchiveObjWithRecordNum(u32 recordNum);
ARCHIVE_OBJ_S *newArchiveObj(u32 recordNum, u32 itemNum);
void freeArchiveObj(ARCHIVE_OBJ_S *archive);

// Chooses the code that a get of an absent item records: ARCHIVE_ERR_ITEM_ABSENT
// (the default) or ARCHIVE_ERR_ITEM_ABSENT_MON. The choice is serialised with
// the archive, so a receiver sees the sender's choice. 0 or ARCHIVE_ERR_PARAM.
s32 setArchiveObjAbsentItemError(ARCHIVE_OBJ_S *archive, s32 code);

// Records and positions.
s32 OArchiveStartObjOper(ARCHIVE_OBJ_S *archive, u64 opcode);
s32 IArchiveStartObjOper(ARCHIVE_OBJ_S *archive, u64 *opcode);
s32 getArchiveObjOperNum(ARCHIVE_OBJ_S *archive, u32 *count);
s32 mvArchiveObjFristOperPos(ARCHIVE_OBJ_S *archive);
s32 mvArchiveObjLastOperPos(ARCHIVE_OBJ_S *archive);

// Serialisation. serArchiveObj writes exactly the getArchiveObjLen bytes
// (len must be at least that); deserArchiveObj validates the whole buffer,
// which must be exactly one serialised archive, and keeps no reference to it.
s32 getArchiveObjLen(ARCHIVE_OBJ_S *archive, u32 *len);
s32 serArchiveObj(ARCHIVE_OBJ_S *archive, void *buf, u32 len);
ARCHIVE_OBJ_S *deserArchiveObj(const void *buf, u32 len);

#ifdef __cplusplus
}
#endif

#endif
