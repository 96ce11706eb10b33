// The rules a request's names, store types, keys and values must meet. One
// set of functions serves admission, which refuses a request before it is
// proposed, and execution, which meets the same rule again on every copy: a
// value that passed one and not the other would be decided and then fail.
// Each check answers 0 or the result code of its refusal
// (VORN_ERR_REQ_REFUSED, VORN_ERR_DB_MAX, VORN_ERR_DB_EXIST).
#ifndef VORN_SERVER_STORAGE_CHECK_FIELDS_H
#define VORN_SERVER_STORAGE_CHECK_FIELDS_H

#include "outside/nodefabric/archive.h"
#include "outside/objdesc/objdesc.h"
#include "platform/types.h"
#include "server/proto/arch_set_op.h"

// Consensus instances are numbered 1 to 255 and the metadata database holds
// one: at most this many disk databases besides it.
constexpr u32 VORN_DISK_DB_MAX = 254;

// A name that enters the system as a database meets vornIsDbName
// (platform/db_name.h), the one rule every later step refuses by. A name
// read back from stored rows is refused only when it could leave its
// directory ("/" in it, "." or ".."), so metadata written before keeps
// loading.
bool isSafeStoredDbName(const char *name);
// A name that reaches SQL text as a table, column or index: [A-Za-z_][A-Za-z0-9_]*,
// shorter than 128 characters.
bool isSqlIdentifier(const char *name);

// A table the database type describes.
bool isTableOfDbType(const char *type, const char *table);
// A view's list of tables: names separated by ",", none empty, each a table
// of the type. The view's file is copied from these tables of its parent's
// file, and its admission index is loaded from the type's descriptions of
// them: a table the type lacks (SQLite's own and the server's tables among
// them) fails both, and a view whose file is never built never becomes ready.
bool isViewTableList(const char *type, const char *list);

// What a create-database request describes.
struct CreateDbFields {
    const char *name;
    const char *type;
    s32 storeType;          // 0 disk, 1 view, 2 in-memory
    const char *parent;     // view only
    const char *viewTables;  // view only: table names separated by ","
};
// The name, the registered type, the store type, and for a view its parent's
// name and its table list (isViewTableList). The metadata database's name
// answers VORN_ERR_DB_EXIST.
s32 checkCreateDbFields(const CreateDbFields &fields);
// The same for the create-database record the archive is at (items read
// again by whoever reads it next); an unreadable record is refused too.
s32 checkCreateDbRecord(ARCHIVE_OBJ_S *archive);
// One more disk database beside diskDbCount existing ones (the metadata
// database not counted).
s32 checkDiskDbRoom(u32 diskDbCount);

// A row (42, 43, 44) or table (89, 90) operation against the description of
// its table: the table and column names; for a row operation its key, which
// must fit the key column, written to keyOut (keyOutSize bytes) in the form
// the column stores it (an integer key as its plain decimal text, "05" as
// "5"); for an insert or update the value, which must fit the column's type
// and size. keyOut may be null. A server table is refused unless the write
// is the server's own (serverOwn: its head at admission, its serial id at
// execution, see server_tables.h) and a row operation: even the server never
// creates or drops them by request.
s32 checkRowOpFields(const PLOV_OBJ_DESC_S *desc, const RowOperation &op, u64 opCode, char *keyOut,
                     u32 keyOutSize, bool serverOwn = false);

// Test seam of the cluster tests that must get a request past admission to
// show how execution meets it: when the server's environment holds
// VORN_TEST_ADMIT_UNCHECKED=1, admission skips the field rules above (and
// only them). Read once.
bool isAdmissionFieldCheckSkipped();

#endif
