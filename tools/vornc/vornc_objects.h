// The database types a node knows and each type's tables and columns, read
// from the node's object descriptions (the file every server loads at start,
// /etc/vorn-objects.conf inside a node). vornc lists them, and uses them to
// say why the server refused a request without a precise reason.
#ifndef VORN_TOOLS_VORNC_VORNC_OBJECTS_H
#define VORN_TOOLS_VORNC_VORNC_OBJECTS_H

#include <string>
#include <vector>

#include "platform/types.h"

namespace vornc {

struct ObjectTable {
    std::string name;
    std::string key;
    std::vector<std::string> columns;  // attributes that have a column
    // Bytes the key and each column (in the order of columns) hold: 0 for
    // an integer or a column without a bound.
    u64 keyBytes = 0;
    std::vector<u64> columnBytes;
};

struct ObjectType {
    std::string name;
    std::vector<ObjectTable> tables;
};

// The object file vornc reads: VORN_OBJECTS_CONF when set, else the node's.
std::string objectsPath();

// Loads the types of a description file; 0, or -1 when it cannot be read.
s32 loadObjectTypes(const std::string &path, std::vector<ObjectType> *types);

// One line per type ("type NAME"), then per table its key and columns.
std::string describeObjectTypes(const std::vector<ObjectType> &types);

// Why a request on table (and columns) may have been refused, as far as the
// descriptions tell: "" when the table and every column are described.
std::string explainTable(const std::vector<ObjectType> &types, const std::string &table,
                         const std::vector<std::string> &columns);

}  // namespace vornc

#endif
