/*
 * Moves typed cell values between a VornValue and archive items. The setVornValue functions fill
 * type and value together; setCellValToItem then picks the archive setter by type, and
 * getCellValFromItem picks the getter by the type its caller has put in v. The archive versions
 * fix the item at 12. Writers return an error, while readers leave it in the archive for the
 * caller to ask.
 */
#include "server/proto/arch_cell_value.h"

#include <string.h>

#include "server/proto/vorn_log.h"

void setVornValueINT32(VornValue *v, s32 value)
{
    if (v == nullptr) {
        return;
    }
    v->type = VORN_CELL_S32;
    v->value.s = value;
}

// The bits go out through setInt64: the largest u64 travels as -1 and reads back with the same 64
// bits.
void setVornValueUINT64(VornValue *v, u64 value)
{
    if (v == nullptr) {
        return;
    }
    v->type = VORN_CELL_S64;
    v->value.u = value;
}

void setVornValueString(VornValue *v, const char *s)
{
    if (v == nullptr) {
        return;
    }
    v->type = VORN_CELL_STRING;
    v->value.str = s;
    // A null string is kept as a null pointer with length 0.
    v->length = (s != nullptr) ? (u32)strlen(s) : 0;
}

s32 setCellValToItem(ARCHIVE_OBJ_S *archive, u32 item, const VornValue *v)
{
    ARCHIVE_OPS_S *ops = archive->ops;
    switch (v->type) {
        // The casts cut the 64-bit union to the item's width: with all bits set, an S8 is written
        // as -1 and a U8 as 255.
        case VORN_CELL_S8: ops->setInt8(archive, item, (s8)v->value.s); break;
        case VORN_CELL_S16: ops->setInt16(archive, item, (s16)v->value.s); break;
        case VORN_CELL_S32: ops->setInt32(archive, item, (s32)v->value.s); break;
        case VORN_CELL_S64: ops->setInt64(archive, item, v->value.s); break;
        case VORN_CELL_U8: ops->setUint8(archive, item, (u8)v->value.u); break;
        case VORN_CELL_U16: ops->setUint16(archive, item, (u16)v->value.u); break;
        case VORN_CELL_U32: ops->setUint32(archive, item, (u32)v->value.u); break;
        case VORN_CELL_U64:
        case VORN_CELL_U64_EXT: ops->setUint64(archive, item, v->value.u); break;
        case VORN_CELL_STRING: ops->setString(archive, item, v->value.str); break;
        case VORN_CELL_BLOB: ops->setBlob(archive, item, v->value.blob, v->length); break;
        default: return -1;
    }
    return ops->getLastError(archive);
}

void getCellValFromItem(ARCHIVE_OBJ_S *archive, u32 item, VornValue *v)
{
    ARCHIVE_OPS_S *ops = archive->ops;
    switch (v->type) {
        // Reading into a local of the exact width and then widening sets the whole union, so an S8
        // of -1 becomes -1 in value.s.
        case VORN_CELL_S8: { s8 x = 0; ops->getInt8(archive, item, &x); v->value.s = x; break; }
        case VORN_CELL_S16: { s16 x = 0; ops->getInt16(archive, item, &x); v->value.s = x; break; }
        case VORN_CELL_S32: { s32 x = 0; ops->getInt32(archive, item, &x); v->value.s = x; break; }
        case VORN_CELL_S64: { s64 x = 0; ops->getInt64(archive, item, &x); v->value.s = x; break; }
        case VORN_CELL_U8: { u8 x = 0; ops->getUint8(archive, item, &x); v->value.u = x; break; }
        case VORN_CELL_U16: { u16 x = 0; ops->getUint16(archive, item, &x); v->value.u = x; break; }
        case VORN_CELL_U32: { u32 x = 0; ops->getUint32(archive, item, &x); v->value.u = x; break; }
        case VORN_CELL_U64:
        case VORN_CELL_U64_EXT: { u64 x = 0; ops->getUint64(archive, item, &x); v->value.u = x; break; }
        case VORN_CELL_STRING: {
            char *s = nullptr;
            ops->getString(archive, item, &s);
            // Stores the archive's pointer; nothing is copied here.
            v->value.str = s;
            v->length = (s != nullptr) ? (u32)strlen(s) : 0;
            break;
        }
        case VORN_CELL_BLOB: {
            u8 *data = nullptr;
            u32 len = 0;
            ops->getBlob(archive, item, &data, &len);
            v->value.blob = data;
            v->length = len;
            break;
        }
        default: break;
    }
}

s32 setCellValToArchive(ARCHIVE_OBJ_S *archive, const VornValue *v)
{
    // Type 10 passes and 11 is refused before the archive is touched.
    if (v->type > VORN_CELL_TYPE_MAX) {
        VORN_LOG_ERR("unknown db type:%u.", v->type);
        return -1;
    }
    return setCellValToItem(archive, 12, v);
}

void getCellValueByType(VornValue *v, ARCHIVE_OBJ_S *archive) { getCellValFromItem(archive, 12, v); }
