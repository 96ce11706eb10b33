/*
 * Turns publication bodies into printable changes, decides which ones are new, and builds the
 * answers and requests sent to the server. decodePublication fills a Publication,
 * SubscriptionState::take compares its versions with the one held, and publicationAnswer encodes
 * that decision, so take must run first. describePublication and journalHeader write text in the
 * layout that readJournal parses to find the version to resume from.
 */
#include "tools/vornc/vornc_subscribe.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/sql_name.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_pubsub.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_db.h"

namespace vornc {
namespace {

// Tells decodePublication which records to read as a RowOperation. A record with another opcode,
// the publication record aside, is passed over without failing the decode.
bool isRowOperation(u64 opcode)
{
    static const u64 kRowOps[] = {VORN_OP_INSERT, VORN_OP_UPDATE, VORN_OP_DELETE, VORN_OP_CREATE_TABLE,
                                  VORN_OP_DELETE_TABLE};
    for (u64 op : kRowOps) {
        if (op == opcode) {
            return true;
        }
    }
    return false;
}

struct OpName {
    u64 opcode;
    const char *name;
};
const OpName kOpNames[] = {{VORN_OP_INSERT, "insert"},
                           {VORN_OP_UPDATE, "update"},
                           {VORN_OP_DELETE, "delete"},
                           {VORN_OP_CREATE_TABLE, "create-table"},
                           {VORN_OP_DELETE_TABLE, "delete-table"}};

// Building a std::string from a null pointer is undefined, so a null field becomes empty text.
std::string text(const char *s) { return s == nullptr ? "" : s; }

}  // namespace

// Row operations are gathered first and filtered at the end, because the subscribed table is known
// only from the last record. On failure *out is left empty, not half filled.
s32 decodePublication(const void *body, u32 length, Publication *out)
{
    *out = Publication{};
    // From here on errors leave the loop by break rather than return, so that freeArchiveObj is
    // reached on every path.
    ARCHIVE_OBJ_S *a = deserArchiveObj(body, length);
    if (a == nullptr) {
        return -1;
    }
    u32 records = 0;
    std::vector<Change> all;
    bool info = false;
    s32 ret = getArchiveObjOperNum(a, &records) == 0 && records > 0 ? 0 : -1;
    for (u32 r = 0; r < records && ret == 0; ++r) {
        u64 opcode = 0;
        if (IArchiveStartObjOper(a, &opcode) != 0) {
            ret = -1;
            break;
        }
        if (opcode == VORNC_PUB_INFO_RECORD) {
            // The publication record is the last one the server appended.
            char *table = nullptr;
            // With 3 records the publication record is accepted only at r = 2; found earlier, it
            // fails the whole decode.
            ret = r + 1 == records && IArchivePubInfo(a, &out->dbId, &table, &out->ackedVersion, &out->version) == 0
                      ? 0
                      : -1;
            out->table = text(table);
            info = ret == 0;
        } else if (isRowOperation(opcode)) {
            RowOperation op{};
            if (getSetOpFromArch(a, &op) != 0) {
                ret = -1;
                break;
            }
            Change c;
            c.opcode = opcode;
            c.table = text(op.tableName);
            c.key = text(op.key);
            c.column = text(op.columnName);
            // For the other operations the value stays empty and op.value is not looked at.
            if (opcode == VORN_OP_INSERT || opcode == VORN_OP_UPDATE) {
                c.value = cellText(op.value);
            }
            all.push_back(std::move(c));
        }
    }
    freeArchiveObj(a);
    // A body whose records all decode is still refused when no publication record named its table
    // and version.
    if (ret != 0 || !info) {
        *out = Publication{};
        return -1;
    }
    for (Change &c : all) {
        // A write may name the table in another ASCII case: the same table.
        if (isSameSqlName(c.table.c_str(), out->table.c_str())) {
            // The write's order is kept. If it touched only other tables, changes stays empty and
            // the decode still succeeds.
            out->changes.push_back(std::move(c));
        }
    }
    return 0;
}

// Key k1, column c and value 1 give "insert k1 c=1"; a delete without a column gives "delete k1".
// An opcode missing from kOpNames is shown as "op".
std::string describeChange(const Change &c)
{
    const char *name = "op";
    for (const OpName &n : kOpNames) {
        name = n.opcode == c.opcode ? n.name : name;
    }
    std::string out = name;
    if (c.opcode == VORN_OP_CREATE_TABLE || c.opcode == VORN_OP_DELETE_TABLE) {
        return out;
    }
    out += " " + c.key;
    if (!c.column.empty()) {
        out += " " + c.column;
        if (c.opcode != VORN_OP_DELETE) {
            out += "=" + c.value;
        }
    }
    return out;
}

std::string describePublication(const Publication &p)
{
    std::string out;
    std::string head = std::to_string(p.version) + " " + p.table + " ";
    for (const Change &c : p.changes) {
        out += head + describeChange(c) + "\n";
    }
    // A version without changes still gets a line, so a journal holding this text can resume after
    // it.
    if (p.changes.empty()) {
        out += head + "(no operation on the table)\n";
    }
    return out;
}

// Holding 14, a publication of 21 with 20 acknowledged is refused, since 15 to 20 may be missing
// here. Holding 11, version 14 with 11 acknowledged is taken: versions may jump as long as the
// server's position is not ahead.
bool SubscriptionState::take(const Publication &p)
{
    if (p.version <= have_ || p.ackedVersion > have_) {
        return false;
    }
    have_ = p.version;
    return true;
}

// have is the version held after take(). Holding 14 when 21 is refused, the answer carries 14.
ARCHIVE_OBJ_S *publicationAnswer(const Publication &p, bool taken, u64 have)
{
    if (taken) {
        return createAckArchive(0, VORNC_PUBLICATION_OPCODE);
    }
    (void)p;
    ARCHIVE_OBJ_S *a = createArchiveObj();
    if (a == nullptr) {
        return nullptr;
    }
    if (OArchiveStartObjOper(a, VORNC_GAP_ANSWER_RECORD) != 0 || OArchiveRedoAck(a, 0, (s64)have) != 0) {
        freeArchiveObj(a);
        return nullptr;
    }
    return a;
}

// The archive returned passes to the caller; on failure it is freed here. A sessionEpoch of 0
// leaves the epoch item out.
ARCHIVE_OBJ_S *buildSubscriptionRequest(u64 opcode, s32 dbId, const std::string &dbName, const std::string &table,
                                        u64 version, u64 sessionEpoch)
{
    ARCHIVE_OBJ_S *a = createArchiveObj();
    if (a == nullptr) {
        return nullptr;
    }
    SubInfo info{};
    info.dbId = dbId;
    info.pubVersion = version;
    info.secondVersion = version;
    // info only borrows the text of table and dbName, which both outlive it.
    info.tableName = const_cast<char *>(table.c_str());
    info.pubName = dbName.empty() ? VORN_DB_DEFAULT_NAME : dbName.c_str();
    // The server takes the subscriber's node and session from the message
    // head; the record's address items are there for the format only.
    bool ok = OArchiveStartObjOper(a, opcode) == 0 && OArchiveSubinfo(a, &info) == 0 &&
              (sessionEpoch == 0 || OArchiveSessionEpoch(a, sessionEpoch) == 0);
    if (!ok) {
        freeArchiveObj(a);
        return nullptr;
    }
    return a;
}

std::string journalHeader(s32 dbId, const std::string &table, u64 version)
{
    return "# subscription " + std::to_string(dbId) + " " + table + " " + std::to_string(version) + "\n";
}

// *dbId and *have are written only on success, so a refused journal leaves the caller's values as
// they were.
s32 readJournal(const std::string &path, const std::string &table, s32 *dbId, u64 *have)
{
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return -1;
    }
    std::istringstream head(line);
    std::string hash, word, name;
    long long id = 0;
    unsigned long long version = 0;
    if (!(head >> hash >> word >> id >> name >> version) || hash != "#" || word != "subscription" ||
        !isSameSqlName(name.c_str(), table.c_str())) {
        return -1;
    }
    // The highest version wins, not the last line: a header at 120 followed by 121, 121 and 125
    // gives 125. With no lines after it, the header's own version stands.
    while (std::getline(in, line)) {
        // A line cut short by a crash has no table after its version: not taken.
        std::istringstream l(line);
        unsigned long long v = 0;
        std::string t;
        if ((l >> v >> t) && isSameSqlName(t.c_str(), table.c_str()) && v > version) {
            version = v;
        }
    }
    *dbId = (s32)id;
    *have = version;
    return 0;
}

}  // namespace vornc
