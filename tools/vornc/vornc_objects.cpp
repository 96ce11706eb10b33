#include "tools/vornc/vornc_objects.h"

#include <stdlib.h>

#include "outside/objdesc/objdesc.h"
#include "server/proto/arch_cell_value.h"

namespace vornc {
namespace {

std::string joined(const std::vector<std::string> &words)
{
    std::string out;
    for (const std::string &w : words) {
        out += (out.empty() ? "" : ", ") + w;
    }
    return out;
}

// Bytes a text or blob attribute holds, as the server bounds its values.
u64 bytesOf(const PLOV_ATTR_DESC_S *attr)
{
    s32 cell = getVornCellType(attr->type);
    if (cell != VORN_CELL_STRING && cell != VORN_CELL_BLOB) {
        return 0;
    }
    return u64{attr->size} * (attr->count != 0 ? attr->count : 1);
}

ObjectTable tableOf(PLOV_OBJ_DESC_S *desc)
{
    ObjectTable t;
    t.name = desc->objName;
    t.key = desc->keyName;
    for (PLOV_ATTR_DESC_S *attr = getFirstAttrDesc(desc); attr != nullptr && attr->attrName[0] != '\0';
         attr = getNextAttrDesc(desc, attr)) {
        if (attr->type != PLOV_ATTR_TYPE_NO_COLUMN) {
            t.columns.push_back(attr->attrName);
            t.columnBytes.push_back(bytesOf(attr));
        }
        if (t.key == attr->attrName) {
            t.keyBytes = bytesOf(attr);
        }
    }
    return t;
}

}  // namespace

std::string objectsPath()
{
    const char *env = getenv("VORN_OBJECTS_CONF");
    return env != nullptr && env[0] != '\0' ? env : PLOV_DEFAULT_CONF;
}

s32 loadObjectTypes(const std::string &path, std::vector<ObjectType> *types)
{
    types->clear();
    if (initPLOVManagerFromFile(path.c_str()) != 0) {
        return -1;
    }
    char(*names)[PLOV_DB_TYPE_LEN] = nullptr;
    u32 count = 0;
    if (findAllRegistedDbType(&names, &count) != 0) {
        finiPLOVManager();
        return -1;
    }
    for (u32 i = 0; i < count; i++) {
        ObjectType type;
        type.name = names[i];
        PLOV_OBJ_DESC_S **descs = nullptr;
        u32 n = 0;
        if (findObjectDescsByDbType(names[i], &descs, &n) == 0) {
            for (u32 d = 0; d < n; d++) {
                type.tables.push_back(tableOf(descs[d]));
            }
            freeObjectDescList(descs);
        }
        types->push_back(type);
    }
    freeRegistedDbTypeList(names);
    finiPLOVManager();
    return 0;
}

std::string describeObjectTypes(const std::vector<ObjectType> &types)
{
    std::string out;
    for (const ObjectType &type : types) {
        out += "type " + type.name + "\n";
        for (const ObjectTable &t : type.tables) {
            out += "  table " + t.name + " key " + t.key + " columns " + joined(t.columns) + "\n";
        }
    }
    return out;
}

std::string explainTable(const std::vector<ObjectType> &types, const std::string &table,
                         const std::vector<std::string> &columns)
{
    for (const ObjectType &type : types) {
        for (const ObjectTable &t : type.tables) {
            if (t.name != table) {
                continue;
            }
            std::vector<std::string> missing;
            for (const std::string &c : columns) {
                bool found = false;
                for (const std::string &have : t.columns) {
                    found = found || have == c;
                }
                if (!found) {
                    missing.push_back(c);
                }
            }
            if (missing.empty()) {
                return "";
            }
            return "table " + table + " (type " + type.name + ") has no column " + joined(missing) +
                   "; its columns: " + joined(t.columns);
        }
    }
    return "no database type has a table " + table +
           " (a table created under a new name needs --object OBJECT, the table it was laid out as); see vornc types";
}

}  // namespace vornc
