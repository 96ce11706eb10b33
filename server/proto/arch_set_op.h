// Archives of set requests: database id, client serial id, one record per cell
// or row operation, and the table names touched; and the descriptor through
// which the server's own writers build such a request.
#ifndef VORN_SERVER_PROTO_ARCH_SET_OP_H
#define VORN_SERVER_PROTO_ARCH_SET_OP_H

#include <array>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/proto/arch_cell_value.h"
#include "server/proto/seri_id.h"

constexpr u32 VORN_SET_OP_MAGIC = 0x3c3c3c3c;
constexpr u32 VORN_SET_ARCH_ITEM_NUM = 22;
// Width of one table name in the table-name record.
constexpr u32 VORN_SET_TABLE_NAME_LEN = 64;

struct SetOpDes {
    u32 magic;
    s32 error;
    u32 failOpcode;
    ARCHIVE_OBJ_S *archive;
    std::vector<std::array<char, VORN_SET_TABLE_NAME_LEN>> tables;  // in order of first use
    u32 tableCount;
};

struct RowOperation {
    s64 reserved;  // item 4, carried through unchanged
    VornValue value;
    char *tableName;
    char *key;
    char *columnName;
    u16 tableNameLen;
    u16 keyLen;
    u16 columnNameLen;
    char *schemaTableName;
    void *objDesc;  // filled by admission
};

SetOpDes *createSetOpDes();
void destorySetOpDes(SetOpDes *des);
s32 checkSetOpDes(const SetOpDes *des);

s32 addSetDBIdToArch(ARCHIVE_OBJ_S *archive, s32 dbId);
s32 getSetDBIdFromArch(ARCHIVE_OBJ_S *archive, s32 *dbId);
s32 addSetSeriIdToArch(ARCHIVE_OBJ_S *archive, const VornSeriId *id);
// Reads item 15 of the current record into *id. Absent: *present false and 0.
// An item of any length other than 16 bytes is refused with -1.
s32 getSetSeriIdFromArch(ARCHIVE_OBJ_S *archive, VornSeriId *id, bool *present);

s32 createVornSetOp(SetOpDes *des, const char *table, const char *key, const char *column, const VornValue *value,
                    u32 opcode);
s32 addSetOpToArch(ARCHIVE_OBJ_S *archive, const RowOperation *op, u64 opcode);
s32 addDifSetOpToArch(ARCHIVE_OBJ_S *archive, const RowOperation *op, char prevTable[64], char prevKey[256],
                      u64 opcode);
s32 getSetOpFromArch(ARCHIVE_OBJ_S *archive, RowOperation *out);
s32 tryGetSetOpFromArch(ARCHIVE_OBJ_S *archive, RowOperation *out, void *, void *, void *);

s32 addSetTableNameToArch(ARCHIVE_OBJ_S *archive, SetOpDes *des);
s32 addTableNameToArch(ARCHIVE_OBJ_S *archive, const char *names, u32 n);
// Items 13 and 14 of the current record: the blob must hold exactly n x 64
// bytes and every name must end inside its field; -1 otherwise.
s32 getSetTableNamesFromArch(ARCHIVE_OBJ_S *archive, const char **names, u32 *n);

s32 addSetTableSchemaToArch(ARCHIVE_OBJ_S *archive, const char *schema);
s32 getTableSchemaFromArch(ARCHIVE_OBJ_S *archive, char **schema);

#endif
