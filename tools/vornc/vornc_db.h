// Database requests of the client: create and delete databases and tables,
// writes, scans with conditions and limits, flush, open and close; and the
// readable forms of their answers (rows as a table, errors by name and code).
#ifndef VORN_TOOLS_VORNC_VORNC_DB_H
#define VORN_TOOLS_VORNC_VORNC_DB_H

#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/proto/arch_cell_value.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_result.h"

namespace vornc {

// A set operation: insert, update or delete of one cell or row, or create
// and delete of a table.
struct SetOperation {
    u64 opcode = 0;  // 42 insert, 43 update, 44 delete, 89 create table, 90 delete table
    std::string table;
    std::string key;
    std::string column;
    std::string value;  // a whole number is sent as s64, anything else as text
    // The described object whose layout the table has: on a create, the
    // layout a new table takes; on a row operation, the layout of a table
    // created under a new name (empty: the table is itself a described
    // object).
    std::string object{};
};

struct ScanCondition {
    std::string column;
    u32 comparison = 2;  // VORN_SCAN_COMPARE_E
    std::string value;
};

struct ScanRequest {
    s32 dbId = 0;
    std::string table;
    std::vector<std::string> columns;  // empty: every column
    std::vector<ScanCondition> conditions;
    std::string freeCondition;  // a client's own condition text (one read-only statement)
    u64 offset = 0;
    u64 limit = 0;  // 0: the server's default
    // The described object of a table created under a new name (empty: the
    // table is itself a described object).
    std::string object{};
};

// Request archives (the caller frees them), or null when an argument cannot
// be written. A write carries this process's serial id; a frame that another
// process will send (vornc raw) carries none (withSeriId false), since the
// server takes a serial id only from the sender it names.
ARCHIVE_OBJ_S *buildSetRequest(s32 dbId, const std::vector<SetOperation> &ops, bool withSeriId = true);
ARCHIVE_OBJ_S *buildScanRequest(const ScanRequest &scan);

// A comparison word (=, !=, <, <=, >, >=, contains) as its code; false when
// unknown.
bool parseComparison(const std::string &word, u32 *comparison);

// Bytes of a blob cell shown before it is cut.
constexpr u32 kBlobBytesShown = 16;
// A cell as text: numbers in decimal, text as it is, blobs in hexadecimal
// (past kBlobBytesShown bytes cut, with the blob's length).
std::string cellText(const VornValue &v);

// Whether the answer refuses the request (an error answer, or an
// acknowledgement with a non-zero code): true with the code.
bool errorOfAnswer(const Reply &reply, s32 *code);
// "error NAME (CODE): what it means" for an error answer, "ok" otherwise.
std::string describeAnswer(const Reply &reply);

// The database id an answer carries in its db-id record (the answer to an
// open): true with the id, false when it carries none.
bool dbIdOfAnswer(const Reply &reply, s32 *dbId);

// Rows a scan without a limit of its own returns at most.
constexpr u64 kServerScanLimit = 100;

// The rows of a scan answer as a table: a header line of column names, a
// rule, then one line per row with the cells aligned, then the count, which
// says when the rows reached the limit (limit, or the server's default when
// 0) and more may exist. -1 when the answer is no scan result.
s32 formatScanResult(const Reply &reply, u64 limit, std::string *text);
// The same without a word on limits.
inline s32 formatScanResult(const Reply &reply, std::string *text) { return formatScanResult(reply, ~0ULL, text); }

}  // namespace vornc

#endif
