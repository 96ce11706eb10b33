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

// Where a hint may ask the server about a table no type describes (one an
// upgrade added to a database): the node, answer time and database of the
// command's request. A command sets it once its database is known; unset, no
// server is asked.
void setTableLookupPlace(u16 node, u32 timeout, s32 dbId);

// The columns of a table no type describes as the database of the lookup
// place serves it (a scan of it): true with them, false when it serves no
// such table or no place is set.
bool servedColumns(const std::string &table, std::vector<std::string> *columns);

// Why a request on table (and columns) may have been refused, as far as the
// descriptions tell, or for a table an upgrade added, its database: "" when
// the table and every column are described (or served).
std::string explainTable(const std::vector<ObjectType> &types, const std::string &table,
                         const std::vector<std::string> &columns);

// Why a write (code 20) into a table an upgrade added did not fit: the
// written key's and values' sizes, each column holding what upgradetable
// gave it. "" when the table is described or not served. Each cell is a
// column and its value.
std::string explainServedTooLong(const std::string &table, const std::string &key,
                                 const std::vector<std::pair<std::string, std::string>> &cells);

// Why a write or scan of a described table was answered "no such table"
// (12): the database does not hold it (the type it belongs to named), or,
// for a write, the database is a view (read-only).
std::string explainAbsentTable(const std::vector<ObjectType> &types, const std::string &table, bool write);

// Why a delete of table (created from object; empty: the table's own) was
// answered 6: no such table laid out as that object.
std::string explainDeleteTable(const std::string &table, const std::string &object);

// Why a create or delete of a table was answered 12 where the database is a
// virtual one (its id below -99): it holds the tables of its type, made and
// deleted with it. "" for any other database.
std::string explainVirtualTableCommand(s32 dbId);

// Why a create of a view database was refused (20): its parent must be a
// database of the view's type holding the listed tables.
std::string explainViewParent(const std::string &parent, const std::string &type);

// Why a create of a virtual database of type was refused (20) where its
// tables' names inside the real database would not fit: "" when every table
// name of the type leaves room for the id and number the server appends.
std::string explainVirtualNames(const std::vector<ObjectType> &types, const std::string &type);

}  // namespace vornc

#endif
