// The typed cell value of set operations, scan conditions and result rows, and
// how each cell type is written to and read from an archive item.
#ifndef VORN_SERVER_PROTO_ARCH_CELL_VALUE_H
#define VORN_SERVER_PROTO_ARCH_CELL_VALUE_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

enum VORN_CELL_TYPE_E : u32 {
    VORN_CELL_S8 = 0,
    VORN_CELL_S16 = 1,
    VORN_CELL_S32 = 2,
    VORN_CELL_S64 = 3,
    VORN_CELL_U8 = 4,
    VORN_CELL_U16 = 5,
    VORN_CELL_U32 = 6,
    VORN_CELL_U64 = 7,
    VORN_CELL_STRING = 8,
    VORN_CELL_BLOB = 9,
    VORN_CELL_U64_EXT = 10,
};
constexpr u32 VORN_CELL_TYPE_MAX = 10;

struct VornValue {
    u32 type;
    union {
        u64 u;
        s64 s;
        const char *str;
        const u8 *blob;
    } value;
    u32 length;  // characters of a string without terminator, bytes of a blob
};

void setVornValueINT32(VornValue *v, s32 value);
// Type 3 (the signed 64-bit kind) holding the value's bits.
void setVornValueUINT64(VornValue *v, u64 value);
void setVornValueString(VornValue *v, const char *s);

// Writes v into the given item by its cell type; -1 (last error untouched)
// for a type above 10, else the archive's last error.
s32 setCellValToItem(ARCHIVE_OBJ_S *archive, u32 item, const VornValue *v);
// Reads the given item by v->type (set by the caller); a type outside 0 to 10
// reads nothing. String length := strlen, blob length from the item.
void getCellValFromItem(ARCHIVE_OBJ_S *archive, u32 item, VornValue *v);

// Item 12 of set operations.
s32 setCellValToArchive(ARCHIVE_OBJ_S *archive, const VornValue *v);
void getCellValueByType(VornValue *v, ARCHIVE_OBJ_S *archive);

#endif
