/*
 * Turns database requests into archives of records and turns the answers back into text. The
 * builders append records in a fixed order and chain each step on one ok flag, so the first
 * failure skips the remaining appends and null is returned. Values arrive as text, and valueOf
 * picks their wire type from how they look. On the way back, errorOfAnswer decides whether an
 * answer is a refusal, dbIdOfAnswer reads the id of an open, and formatScanResult decodes columns
 * and rows into an aligned table through cellText.
 */
#include "tools/vornc/vornc_db.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_query_result.h"
#include "server/proto/arch_scan_req.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_mem.h"
#include "server/proto/vorn_msg_code.h"

namespace vornc {
namespace {

// A whole number in decimal with an optional sign: sent as s64.
bool wholeNumber(const std::string &text, s64 *out)
{
    // Twenty characters are enough for the longest s64, a sign and 19 digits as in
    // -9223372036854775808.
    if (text.empty() || text.size() > 20) {
        return false;
    }
    char *end = nullptr;
    long long v = strtoll(text.c_str(), &end, 10);
    // The number must reach the end of the text: "12x" stops at the x and is sent as text, and so
    // is a lone "-", where nothing is converted.
    if (end == nullptr || *end != 0 || (!isdigit((unsigned char)text.back()))) {
        return false;
    }
    *out = v;
    return true;
}

// For text, the result points into the argument and copies nothing, so the string must outlive the
// value. "12" becomes type 3 with the number 12, "x y" becomes type 8 with length 3, and empty
// text becomes type 8 with length 0.
VornValue valueOf(const std::string &text)
{
    VornValue v{};
    s64 n = 0;
    if (wholeNumber(text, &n)) {
        v.type = 3;
        v.value.s = n;
    } else {
        v.type = 8;
        v.value.str = text.c_str();
        v.length = static_cast<u32>(text.size());
    }
    return v;
}

// What the count line adds when the rows may have been cut by a limit.
std::string limitNote(u64 rows, u64 limit)
{
    // Exactly 100 rows already bring the note, since a full result looks the same whether or not
    // more rows exist.
    if (limit == 0 && rows >= kServerScanLimit) {
        return "; the server returns at most " + std::to_string(kServerScanLimit) +
               " rows without --limit: more may exist";
    }
    // With a limit of 5, five rows bring the note and four do not. The overload without a limit
    // passes the largest u64, which no row count reaches.
    if (limit != 0 && rows >= limit) {
        return "; cut at --limit " + std::to_string(limit) + ": more may exist";
    }
    return "";
}

}  // namespace

std::string cellText(const VornValue &v)
{
    switch (v.type) {
        case 0:
        case 1:
        case 2:
        case 3:
            return std::to_string(v.value.s);
        case 4:
        case 5:
        case 6:
        case 7:
        case 10:
            return std::to_string(v.value.u);
        case 8:
            // The length decides how much is copied, so the text needs no terminator.
            return v.value.str == nullptr ? "" : std::string(v.value.str, v.length);
        case 9: {
            // A long blob would fill the screen: its first bytes and its length.
            std::string hex = "0x";
            char b[3];
            // A blob of 20 bytes shows its first 16 as 32 digits, followed by "... (20 bytes)";
            // one of 16 bytes or fewer is shown whole.
            u32 shown = v.length > kBlobBytesShown ? kBlobBytesShown : v.length;
            for (u32 i = 0; i < shown; i++) {
                snprintf(b, sizeof(b), "%02x", v.value.blob[i]);
                hex += b;
            }
            return shown == v.length ? hex : hex + "... (" + std::to_string(v.length) + " bytes)";
        }
        default:
            return "?";
    }
}

ARCHIVE_OBJ_S *buildSetRequest(s32 dbId, const std::vector<SetOperation> &ops, bool withSeriId)
{
    SetOpDes *des = createSetOpDes();
    if (des == nullptr) {
        return nullptr;
    }
    // The serial id follows the database id, so that a repeated copy is
    // known before any of its operations is checked.
    VornSeriId seriId{};
    Client::newSeriId(&seriId);
    bool ok = addSetDBIdToArch(des->archive, dbId) == 0 &&
              (!withSeriId || addSetSeriIdToArch(des->archive, &seriId) == 0);
    for (const SetOperation &op : ops) {
        // The value borrows the text held in ops, which stays alive for the whole call.
        VornValue value = valueOf(op.value);
        ok = ok && createVornSetOp(des, op.table.c_str(), op.key.c_str(), op.column.c_str(), &value,
                                   static_cast<u32>(op.opcode)) == 0 &&
             des->error == 0;
        // The object belongs to the operation record just written, so it must be added before the
        // next operation starts a new record.
        ok = ok && (op.object.empty() || addSetTableSchemaToArch(des->archive, op.object.c_str()) == 0);
    }
    ok = ok && addSetTableNameToArch(des->archive, des) == 0;
    ARCHIVE_OBJ_S *archive = nullptr;
    if (ok) {
        // The finished archive is taken out and a fresh one put in its place, so destroying the
        // descriptor does not take the caller's archive with it.
        archive = des->archive;
        des->archive = createArchiveObj();
    }
    destorySetOpDes(des);
    return archive;
}

ARCHIVE_OBJ_S *buildScanRequest(const ScanRequest &scan)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    if (a == nullptr) {
        return nullptr;
    }
    bool ok = addScanDbIdToArchive(a, scan.dbId) == 0;
    // Every record naming the table names its object too, when it has one.
    auto object = [&] { return scan.object.empty() || addSetTableSchemaToArch(a, scan.object.c_str()) == 0; };
    // Without named columns a single record asks for all of them; otherwise each column gets a
    // record of its own, in the order given.
    if (scan.columns.empty()) {
        ok = ok && addScanAllColumnToArch(a, scan.table.c_str()) == 0 && object();
    }
    for (const std::string &column : scan.columns) {
        ok = ok && addScanColumnToArch(a, scan.table.c_str(), column.c_str()) == 0 && object();
    }
    for (const ScanCondition &c : scan.conditions) {
        VornValue value = valueOf(c.value);
        ok = ok &&
             addScanWhereToArch(a, scan.table.c_str(), c.column.c_str(), c.comparison, &value, VORN_OP_SCAN_WHERE) ==
                 0 &&
             object();
    }
    if (!scan.freeCondition.empty()) {
        ok = ok && addScanSimpleWhereToArch(a, scan.freeCondition.c_str()) == 0;
    }
    // An offset alone also needs this record, which then carries a limit of 0.
    if (scan.limit != 0 || scan.offset != 0) {
        ok = ok && addScanLimitToArch(a, scan.offset, scan.limit) == 0;
    }
    // The exec record closes the request, after all that describes the scan.
    ok = ok && addScanExecToArch(a) == 0;
    if (!ok) {
        freeArchiveObj(a);
        return nullptr;
    }
    return a;
}

bool parseComparison(const std::string &word, u32 *comparison)
{
    struct Row {
        const char *word;
        u32 code;
    };
    static const Row rows[] = {{"<", VORN_SCAN_LT}, {"<=", VORN_SCAN_LE}, {"=", VORN_SCAN_EQ},
                               {">", VORN_SCAN_GT}, {">=", VORN_SCAN_GE}, {"!=", VORN_SCAN_NE},
                               {"contains", VORN_SCAN_CONTAINS}};
    // Words are compared whole, so "=>" is unknown. *comparison keeps its old value when nothing
    // matches.
    for (const Row &r : rows) {
        if (word == r.word) {
            *comparison = r.code;
            return true;
        }
    }
    return false;
}

bool errorOfAnswer(const Reply &reply, s32 *code)
{
    AckInfo ack;
    bool decoded = Client::decodeAck(reply, &ack) == 0 && ack.hasCode;
    // The opcode is tested before the code, so an error answer counts as a refusal even when its
    // code is missing (VORN_ERR is given then) or zero.
    if (reply.opcode == VORN_OP_ERROR) {
        *code = decoded ? ack.code : VORN_ERR;
        return true;
    }
    if (decoded && ack.code != 0) {
        *code = ack.code;
        return true;
    }
    // An answer whose code cannot be decoded also ends here, and describeAnswer then says "ok".
    return false;
}

std::string describeAnswer(const Reply &reply)
{
    s32 code = 0;
    return errorOfAnswer(reply, &code) ? describeResultCode(code) : "ok";
}

bool dbIdOfAnswer(const Reply &reply, s32 *dbId)
{
    if (reply.opcode == VORN_OP_ERROR || reply.payload.empty()) {
        return false;
    }
    ARCHIVE_OBJ_S *a = deserArchiveObj(const_cast<u8 *>(reply.payload.data()), static_cast<u32>(reply.payload.size()));
    u64 opcode = 0;
    // Only the first record is looked at, and it must be the db-id record of an open. Each step
    // relies on the one before it, so the chain stops at the first that fails.
    bool found = a != nullptr && mvArchiveObjFristOperPos(a) == 0 && IArchiveStartObjOper(a, &opcode) == 0 &&
                 opcode == VORN_OP_OPEN_DB && IArchiveDBIdDes(a, dbId) == 0;
    freeArchiveObj(a);
    return found;
}

s32 formatScanResult(const Reply &reply, u64 limit, std::string *text)
{
    ARCHIVE_OBJ_S *result = deserArchiveObj(reply.payload.data(), static_cast<u32>(reply.payload.size()));
    if (result == nullptr) {
        return -1;
    }
    u64 opcode = 0;
    u8 *blob = nullptr;
    u32 len = 0;
    ARCHIVE_OBJ_S *summary = nullptr;
    // The first record must be the summary. Its blob is an archive of its own that describes the
    // columns, so it is decoded a second time before any row can be read.
    if (mvArchiveObjFristOperPos(result) != 0 || IArchiveStartObjOper(result, &opcode) != 0 ||
        opcode != VORN_OP_RESULT_SUMMARY || IArchiveResultSummaryBlob(result, &blob, &len) != 0 ||
        (summary = deserArchiveObj(blob, len)) == nullptr) {
        freeArchiveObj(result);
        return -1;
    }
    VornResultColumn *columns = nullptr;
    u32 n = 0;
    (void)mvArchiveObjFristOperPos(summary);
    if (IArchiveResultSummary(summary, &columns, &n) != 0) {
        freeArchiveObj(summary);
        freeArchiveObj(result);
        return -1;
    }
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> header;
    for (u32 i = 0; i < n; i++) {
        header.push_back(columns[i].columnName != nullptr ? columns[i].columnName : "");
    }
    rows.push_back(header);
    // One cell at least, so that data() points at real storage even when the summary names no
    // columns.
    std::vector<VornResultCell> cells(n > 0 ? n : 1);
    VornResultContext ctx{result, n, columns, cells.data()};
    s32 ret = 0;
    // Reading goes on from behind the summary record; records of other kinds are stepped over.
    while (IArchiveStartObjOper(result, &opcode) == 0) {
        if (opcode != VORN_OP_RESULT_RECORD) {
            continue;
        }
        // Every record is read into the same cells, so they are turned into strings before the
        // next one overwrites them. A record that cannot be read ends the loop with -1, and the
        // rows before it still go into the text.
        if (IArchiveResultRecord(&ctx) != 0) {
            ret = -1;
            break;
        }
        std::vector<std::string> row;
        for (u32 i = 0; i < n; i++) {
            row.push_back(cellText(cells[i].value));
        }
        rows.push_back(row);
    }
    std::vector<size_t> width(n, 0);
    for (const auto &row : rows) {
        for (u32 i = 0; i < n; i++) {
            // Widths count bytes, not characters. The header is row 0 and takes part, so a column
            // is never narrower than its name.
            width[i] = std::max(width[i], row[i].size());
        }
    }
    std::string out;
    for (size_t r = 0; r < rows.size(); r++) {
        for (u32 i = 0; i < n; i++) {
            std::string cell = rows[r][i];
            cell.resize(width[i], ' ');
            out += (i == 0 ? "" : " | ") + cell;
        }
        out += "\n";
        if (r == 0) {
            for (u32 i = 0; i < n; i++) {
                out += (i == 0 ? "" : "-+-") + std::string(width[i], '-');
            }
            out += "\n";
        }
    }
    // The header is not counted: a size of 2 means one data row, hence "row" in the singular.
    out += "(" + std::to_string(rows.size() - 1) + (rows.size() == 2 ? " row" : " rows") +
           limitNote(rows.size() - 1, limit) + ")\n";
    // By now the table holds only copied strings, so the columns and both archives can go.
    freeVornMemSub(columns);
    freeArchiveObj(summary);
    freeArchiveObj(result);
    *text = out;
    return ret;
}

}  // namespace vornc
