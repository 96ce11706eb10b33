/*
 * Finds a result column's cell type and size through its attribute description, and hands the
 * codecs three functions for it: two read the loaded object descriptions, the third one database's
 * schema, and each returns -1 when the column is not found.
 */
#include "server/storage/sql/column_lookup.h"

#include "outside/objdesc/objdesc.h"
#include "server/proto/arch_query_result.h"
#include "server/storage/storage_peers.h"

namespace {

PLOV_ATTR_DESC_S *findAttr(const char *schemaTable, const char *column)
{
    return findAttrDescByAttrName(findObjectDescByObjName(schemaTable), column);
}

s32 plovCellType(const char *schemaTable, const char *column, u32 *cellType)
{
    PLOV_ATTR_DESC_S *attr = findAttr(schemaTable, column);
    s32 type = attr != nullptr ? getVornCellType(attr->type) : -1;
    if (type < 0) {
        return -1;
    }
    *cellType = (u32)type;
    return 0;
}

// A count of 0 is taken as 1: size 4 gives 12 with count 3, and 4 with count 0.
s32 plovColumnSize(const char *schemaTable, const char *column, u32 *size)
{
    PLOV_ATTR_DESC_S *attr = findAttr(schemaTable, column);
    if (attr == nullptr) {
        return -1;
    }
    *size = attr->size * (attr->count != 0 ? attr->count : 1);
    return 0;
}

s32 schemaField(s32 dbId, const char *schemaTable, const char *column, u16 *type, u32 *size)
{
    PLOV_OBJ_DESC_S *desc = storagePeers().schemaPlovObj(dbId, schemaTable);
    PLOV_ATTR_DESC_S *attr = findAttrDescByAttrName(desc, column);
    s32 ret = -1;
    if (attr != nullptr) {
        *type = attr->type;
        *size = attr->size;
        ret = 0;
    }
    // Released only after type and size are copied out, since attr was found through desc.
    if (desc != nullptr) {
        storagePeers().freeSchemaPlovObj(desc);
    }
    return ret;
}

}  // namespace

VornColumnLookup storageColumnLookup()
{
    VornColumnLookup lookup;
    lookup.plovCellType = plovCellType;
    lookup.plovColumnSize = plovColumnSize;
    lookup.schemaField = schemaField;
    return lookup;
}
