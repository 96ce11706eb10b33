/*
 * Reads the object descriptions into plain type and table lists, and builds from them the
 * sentences that explain a refused request. Loading copies everything out of the description
 * manager, so the lists stay usable after it is shut down. The explaining functions look a table
 * up in those lists first where they can; for a table not found there, explainTable scans it on
 * the server at the place stored in s_place and takes the column names from the printed header.
 * That place is shared by the whole process and has no lock.
 */
#include "tools/vornc/vornc_objects.h"

#include <stdlib.h>

#include "outside/objdesc/objdesc.h"
#include "server/proto/arch_cell_value.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_db.h"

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
    // Only strings and blobs report a bound; for other cell types 0 stands for "no bound to tell".
    s32 cell = getVornCellType(attr->type);
    if (cell != VORN_CELL_STRING && cell != VORN_CELL_BLOB) {
        return 0;
    }
    // Widening to u64 before the multiplication keeps the product in 64 bits. A count of 0 is
    // taken as 1: size 64 gives 64 with count 0 and 256 with count 4.
    return u64{attr->size} * (attr->count != 0 ? attr->count : 1);
}

ObjectTable tableOf(PLOV_OBJ_DESC_S *desc)
{
    ObjectTable t;
    t.name = desc->objName;
    t.key = desc->keyName;
    // The walk ends at a null pointer or at the first attribute with an empty name, whichever
    // comes first.
    for (PLOV_ATTR_DESC_S *attr = getFirstAttrDesc(desc); attr != nullptr && attr->attrName[0] != '\0';
         attr = getNextAttrDesc(desc, attr)) {
        // Both vectors grow together, so columnBytes[i] always belongs to columns[i].
        if (attr->type != PLOV_ATTR_TYPE_NO_COLUMN) {
            t.columns.push_back(attr->attrName);
            t.columnBytes.push_back(bytesOf(attr));
        }
        // This test stands outside the one above, so the key's size is found even when the key
        // attribute has no column. With no matching attribute keyBytes stays 0.
        if (t.key == attr->attrName) {
            t.keyBytes = bytesOf(attr);
        }
    }
    return t;
}

}  // namespace

std::string objectsPath()
{
    // An empty variable counts as unset.
    const char *env = getenv("VORN_OBJECTS_CONF");
    return env != nullptr && env[0] != '\0' ? env : PLOV_DEFAULT_CONF;
}

s32 loadObjectTypes(const std::string &path, std::vector<ObjectType> *types)
{
    // Clearing first means a failed load leaves the caller with an empty list, not with the types
    // of an earlier one.
    types->clear();
    if (initPLOVManagerFromFile(path.c_str()) != 0) {
        return -1;
    }
    char(*names)[PLOV_DB_TYPE_LEN] = nullptr;
    u32 count = 0;
    // From here on the manager is initialised, so each way out has to shut it down.
    if (findAllRegistedDbType(&names, &count) != 0) {
        finiPLOVManager();
        return -1;
    }
    for (u32 i = 0; i < count; i++) {
        ObjectType type;
        type.name = names[i];
        PLOV_OBJ_DESC_S **descs = nullptr;
        u32 n = 0;
        // A type whose tables cannot be fetched is still listed, just without tables, and the load
        // goes on.
        if (findObjectDescsByDbType(names[i], &descs, &n) == 0) {
            for (u32 d = 0; d < n; d++) {
                type.tables.push_back(tableOf(descs[d]));
            }
            // The descriptors can go now because tableOf has copied their names into strings of
            // its own.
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

namespace {

// The asked columns a table lacks, said with what it has ("" when none).
std::string missingColumns(const std::string &table, const std::string &what, const std::vector<std::string> &has,
                           const std::vector<std::string> &asked)
{
    // Names are compared exactly, including case, and the missing ones keep the order in which
    // they were asked for.
    std::vector<std::string> missing;
    for (const std::string &c : asked) {
        bool found = false;
        for (const std::string &column : has) {
            found = found || column == c;
        }
        if (!found) {
            missing.push_back(c);
        }
    }
    if (missing.empty()) {
        return "";
    }
    return "table " + table + " (" + what + ") has no column " + joined(missing) + "; its columns: " + joined(has);
}

// The first match wins if two types share a table name. Both the result and *typeOf point into
// types, so they hold only while that vector is unchanged; without a match *typeOf is left as it
// was.
const ObjectTable *describedTable(const std::vector<ObjectType> &types, const std::string &table,
                                  const ObjectType **typeOf = nullptr)
{
    for (const ObjectType &type : types) {
        for (const ObjectTable &t : type.tables) {
            if (t.name == table) {
                if (typeOf != nullptr) {
                    *typeOf = &type;
                }
                return &t;
            }
        }
    }
    return nullptr;
}

struct LookupPlace {
    bool set = false;
    u16 node = 0;
    u32 timeout = 0;
    s32 dbId = 0;
};
LookupPlace s_place;

const char kServedWhat[] = "added to this database by upgradetable";

}  // namespace

// Replaces all four values together, so a node is never paired with the database of an earlier
// call.
void setTableLookupPlace(u16 node, u32 timeout, s32 dbId) { s_place = LookupPlace{true, node, timeout, dbId}; }

bool servedColumns(const std::string &table, std::vector<std::string> *columns)
{
    columns->clear();
    if (!s_place.set) {
        return false;
    }
    ScanRequest scan;
    scan.dbId = s_place.dbId;
    scan.table = table;
    // Only the header line is used, so one row is as much as the scan needs to ask for.
    scan.limit = 1;
    ARCHIVE_OBJ_S *archive = buildScanRequest(scan);
    Reply reply;
    s32 code = 0;
    std::string text;
    // The order matters: each step needs the one before it, and the reply is formatted only once
    // it is known to carry no error.
    bool served = archive != nullptr &&
                  Client::callArchive(s_place.node, VORN_OP_SCAN, archive, s_place.timeout, &reply) == 0 &&
                  !errorOfAnswer(reply, &code) && formatScanResult(reply, &text) == 0;
    freeArchiveObj(archive);
    // The header line of the table as a scan prints it: "a | b | c".
    std::string header = served ? text.substr(0, text.find('\n')) : "";
    // For "a | b | c" start moves 0, 4, 8: the bars are found at 1 and 5, and the last name,
    // having no bar after it, sets start to the header's size, which ends the loop.
    for (size_t start = 0; served && start < header.size();) {
        size_t bar = header.find(" | ", start);
        std::string name = header.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        // Strips the padding after a name. For a name of blanks only, find_last_not_of gives npos,
        // and npos + 1 wraps to 0, so the whole name is erased and the next test drops it.
        name.erase(name.find_last_not_of(' ') + 1);
        if (!name.empty() && name != "vorn_resverved_version") {
            columns->push_back(name);
        }
        start = bar == std::string::npos ? header.size() : bar + 3;
    }
    // True can come with an empty list, so callers must test the result and not the columns.
    return served;
}

std::string explainTable(const std::vector<ObjectType> &types, const std::string &table,
                         const std::vector<std::string> &columns)
{
    const ObjectType *type = nullptr;
    // A described table is answered from the lists alone; only an undescribed one costs a request,
    // which may wait for the stored timeout.
    if (const ObjectTable *t = describedTable(types, table, &type)) {
        return missingColumns(table, "type " + type->name, t->columns, columns);
    }
    std::vector<std::string> served;
    if (servedColumns(table, &served)) {
        return missingColumns(table, kServedWhat, served, columns);
    }
    return "no database type has a table " + table +
           " (a table created under a new name needs --object OBJECT, the table it was laid out as); see vornc types";
}

// The scan yields column names but no sizes, so the value at fault cannot be singled out; the
// sizes of the key and of every cell are listed for the user to compare. They are bytes, not
// characters.
std::string explainServedTooLong(const std::string &table, const std::string &key,
                                 const std::vector<std::pair<std::string, std::string>> &cells)
{
    std::vector<std::string> served;
    if (!servedColumns(table, &served)) {
        return "";
    }
    auto bytes = [](size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); };
    std::vector<std::string> sizes{"the key is " + bytes(key.size())};
    for (const auto &[column, value] : cells) {
        sizes.push_back("the value of column " + column + " is " + bytes(value.size()));
    }
    return "table " + table + " (" + kServedWhat + ") holds in each column at most the size upgradetable gave it " +
           "(FIELD:TYPE:SIZE): " + joined(sizes);
}

std::string explainAbsentTable(const std::vector<ObjectType> &types, const std::string &table, bool write)
{
    const ObjectType *type = nullptr;
    // type is read only after describedTable has returned a match, since otherwise it is still
    // null.
    std::string whose = describedTable(types, table, &type) != nullptr
                            ? " (" + table + " is a table of type " + type->name +
                                  "; a database holds the tables of its own type and those created in it)"
                            : "";
    if (write) {
        return "this database holds no table " + table + ": it was deleted or never created here" + whose +
               "; or the database is a view, which is read-only";
    }
    return "this database holds no table " + table +
           ": it was deleted or never created here, or the database is a view, which holds only the tables it was "
           "made with (--tables)" +
           whose;
}

std::string explainDeleteTable(const std::string &table, const std::string &object)
{
    // Without an object the table is taken to be laid out as itself.
    const std::string &laidOut = object.empty() ? table : object;
    return "this database holds no table " + table + " laid out as " + laidOut +
           ": it was deleted already or never created, or it was created from another object (deletetable names "
           "the OBJECT it was created from)";
}

std::string explainVirtualTableCommand(s32 dbId)
{
    // Virtual databases have the ids below -99; in-memory ones the others
    // below 0.
    constexpr s32 kLastVirtualId = -100;
    // The boundary lies between -99, which gets no text, and -100, which does.
    if (dbId > kLastVirtualId) {
        return "";
    }
    return "a virtual database holds the tables of its type, made and deleted with it: none is created or deleted "
           "in it alone";
}

std::string explainViewParent(const std::string &parent, const std::string &type)
{
    return "a view copies the listed tables of its parent: " + parent + " must be a disk database of type " + type +
           " holding every table of --tables";
}

std::string explainVirtualNames(const std::vector<ObjectType> &types, const std::string &type)
{
    // Inside the real database a table is named TABLE_ID_N: the id and the
    // number add up to 22 characters ("_2147483647_4294967295").
    constexpr size_t kMost = VORN_SET_TABLE_NAME_LEN - 1;
    constexpr size_t kAdded = 22;
    const ObjectTable *longest = nullptr;
    for (const ObjectType &t : types) {
        for (const ObjectTable &table : t.tables) {
            // Looking at the longest name is enough: if it leaves room, every shorter one does
            // too. Of equally long names the first is kept.
            if (t.name == type && (longest == nullptr || table.name.size() > longest->name.size())) {
                longest = &table;
            }
        }
    }
    // An unknown type or one without tables gives no text. A name of exactly kMost - 22 characters
    // still fits.
    if (longest == nullptr || longest->name.size() + kAdded <= kMost) {
        return "";
    }
    // The room left is clamped at 0 because the sizes are unsigned: a name longer than kMost would
    // otherwise wrap to a huge number.
    return "a virtual database's tables are named TABLE_ID_N inside the real database, at most " +
           std::to_string(kMost) + " characters: table " + longest->name + " of type " + type + " has " +
           std::to_string(longest->name.size()) + ", leaving " +
           std::to_string(kMost > longest->name.size() ? kMost - longest->name.size() : 0) +
           " for the id and number (up to " + std::to_string(kAdded) + ")";
}

}  // namespace vornc
