// vornc upgradetable: adds a table to a disk database, or widens one, with
// an upgrade-table request (opcode 95): the database and schema version,
// then the table with its key and every field.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "platform/sql_name.h"
#include "server/proto/arch_cell_value.h"
#include "server/proto/arch_schema_upgrade.h"
#include "server/proto/vorn_mem.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_command.h"
#include "tools/vornc/vornc_db.h"

namespace vornc {
namespace {

// Shown both as the command's help and with each refusal of its arguments.
constexpr const char *kUsage =
    "upgradetable DB TABLE KEY FIELD:TYPE:SIZE... [--attrs N] [--schema V]\n"
    "                           add or widen a table of a disk database (TYPE: s8 s16 s32 s64 u8 u16\n"
    "                           u32 u64 string blob u64ext, or its number; KEY: one of the fields)";
// Sent as the schema version unless --schema gives another.
constexpr u64 kSchemaVersion = 20170937;
constexpr u16 kExistNew = 1;

// The position in this list is the type number sent to the server: "s8" is 0 and "string" is 8.
// The order must not change, and the list must reach VORN_CELL_TYPE_MAX, because parseCellType
// reads up to and including that index.
const char *const kCellNames[] = {"s8", "s16", "s32", "s64", "u8", "u16", "u32", "u64", "string", "blob", "u64ext"};

struct FieldSpec {
    std::string name;
    u16 type = 0;
    u32 size = 0;
};

// Accepts plain decimal digits, so strtoull never meets a sign, a space or a prefix. Nineteen
// digits are at most 9999999999999999999, which fits 64 bits, so the conversion cannot overflow. A
// value above max is still stored in out; callers use it only on true.
bool parseNumber(const std::string &text, unsigned long long max, unsigned long long *out)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    *out = strtoull(text.c_str(), nullptr, 10);
    return *out <= max;
}

// Names are tried before numbers, so "string" and "8" give the same type.
bool parseCellType(const std::string &text, u16 *type)
{
    for (u16 i = 0; i <= VORN_CELL_TYPE_MAX; ++i) {
        if (text == kCellNames[i]) {
            *type = i;
            return true;
        }
    }
    unsigned long long v = 0;
    if (!parseNumber(text, VORN_CELL_TYPE_MAX, &v)) {
        return false;
    }
    *type = static_cast<u16>(v);
    return true;
}

// "NAME:TYPE:SIZE"; false with the reason.
bool parseField(const std::string &text, FieldSpec *f, std::string *why)
{
    size_t a = text.find(':');
    // Without a first colon b takes npos too, so one test below covers both missing colons.
    // "id:u32:4" gives a = 2 and b = 6, hence "id", "u32" and "4". A third colon or an empty name
    // is refused here; an empty type or size fails in parseNumber.
    size_t b = a == std::string::npos ? a : text.find(':', a + 1);
    if (b == std::string::npos || text.find(':', b + 1) != std::string::npos || a == 0) {
        *why = "a field is NAME:TYPE:SIZE: " + text;
        return false;
    }
    f->name = text.substr(0, a);
    unsigned long long size = 0;
    if (!parseCellType(text.substr(a + 1, b - a - 1), &f->type)) {
        *why = "unknown field type in " + text;
        return false;
    }
    // The limit is the largest u32, so the cast below loses nothing.
    if (!parseNumber(text.substr(b + 1), 0xffffffffULL, &size)) {
        *why = "bad field size in " + text;
        return false;
    }
    f->size = static_cast<u32>(size);
    return true;
}

// The request: the common record, then the table with its fields as a
// serialised archive of field records. Null when it cannot be written.
ARCHIVE_OBJ_S *buildUpgradeRequest(s32 dbId, u64 schema, const std::string &table, const std::string &key,
                                   u64 attrs, const std::vector<FieldSpec> &fields)
{
    ARCHIVE_OBJ_S *list = createArchiveObj();
    if (list == nullptr) {
        return nullptr;
    }
    bool ok = true;
    for (const FieldSpec &f : fields) {
        // Once a record fails, ok stays false and the remaining fields are not written.
        ok = ok && OArchiveUpgradeFieldInfo(list, f.name.c_str(), f.type, f.size, 0, kExistNew) == 0;
    }
    u8 *blob = nullptr;
    s32 len = 0;
    ok = ok && generateFieldsBlobFromArchive(list, &blob, &len) == 0;
    // The list has served its purpose once the blob is generated, and is released whether or not
    // that worked.
    freeArchiveObj(list);
    ARCHIVE_OBJ_S *a = ok ? createArchiveObj() : nullptr;
    // The common record goes in before the table record. If either fails the half-written archive
    // is freed and null returned, so a partial request is never sent.
    if (a != nullptr && (OArchiveUpgradeTableCommonInfo(a, dbId, schema) != 0 ||
                         OArchiveUpgradeTableInfo(a, table.c_str(), key.c_str(), attrs, blob,
                                                  static_cast<u32>(len), kExistNew) != 0)) {
        freeArchiveObj(a);
        a = nullptr;
    }
    // Released after the table record, which is written from it; freeing it earlier would leave
    // that call reading freed memory.
    freeVornMemSub(blob);
    return a;
}

int cmdUpgradeTable(CommandArgs &a)
{
    unsigned long long attrs = 0;
    unsigned long long schema = kSchemaVersion;
    (void)takeOption(a.args, "--attrs", 0, ~0ULL, &attrs);
    (void)takeOption(a.args, "--schema", 0, 0xffffffffULL, &schema);
    // The options were taken out above, so the count covers the database, table, key and first
    // field alone.
    if (a.args.size() < 4) {
        return refuse("upgradetable needs a database, a table, its key and at least one field", kUsage);
    }
    std::vector<FieldSpec> fields;
    bool keyIsField = false;
    // The key names its field whatever its ASCII case, and is sent in the
    // field's spelling, so the table stores one spelling of it.
    std::string key = a.args[2];
    for (size_t i = 3; i < a.args.size(); ++i) {
        FieldSpec f;
        std::string why;
        if (!parseField(a.args[i], &f, &why)) {
            return refuse(why, kUsage);
        }
        // The first matching field wins. With key "ID" and field "id:u32:4", the request carries
        // "id".
        if (!keyIsField && isSameSqlName(f.name.c_str(), a.args[2].c_str())) {
            keyIsField = true;
            key = f.name;
        }
        fields.push_back(f);
    }
    if (!keyIsField) {
        return refuse("the key " + a.args[2] + " is not one of the fields", kUsage);
    }
    s32 dbId = 0;
    // The database is resolved after all the fields and the key have been checked, so a malformed
    // command is refused before that step. Its status is passed on unchanged.
    int st = resolveDb(a, a.args[0], &dbId);
    if (st != EXIT_ANSWERED) {
        return st;
    }
    return sendAndSay(a, VORN_OP_UPGRADE_TABLE, buildUpgradeRequest(dbId, schema, a.args[1], key, attrs, fields));
}

const CommandRows s_upgradeRows{
    {"upgradetable", kUsage, cmdUpgradeTable},
};

}  // namespace
}  // namespace vornc
