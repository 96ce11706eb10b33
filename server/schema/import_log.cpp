/*
 * Builds the rows of db_instance_record that an import writes or takes back, and sends them to
 * this node's own server as one set. Both builders hand a row-writing lambda to buildRecordSet,
 * which looks up each database and makes the archive; sendRecordSet then sends it with an
 * acknowledgement ticket. The outcome arrives later in logAck, which passes it to the import task,
 * so a return of 0 means only that the set was sent.
 */
#include "server/schema/import_log.h"

#include "server/core/serv_send.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_cell_value.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/seri_id.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/import_fetch.h"
#include "server/schema/import_task.h"
#include "server/storage/copies/db_file_copy.h"
#include "server/storage/copies/db_path.h"

namespace {

constexpr const char *kRecordTable = "db_instance_record";

s32 setText(SetOpDes *des, const std::string &key, const char *column, const std::string &text, u32 opcode)
{
    VornValue v {};
    setVornValueString(&v, text.c_str());
    return createVornSetOp(des, kRecordTable, key.c_str(), column, &v, opcode);
}

s32 setNumber(SetOpDes *des, const std::string &key, const char *column, u64 n, u32 opcode)
{
    VornValue v {};
    setVornValueUINT64(&v, n);
    return createVornSetOp(des, kRecordTable, key.c_str(), column, &v, opcode);
}

// A transport failure is passed on as it came. Only when result is 0 is the archive read for the
// server's own answer, and an absent or unreadable one counts as VORN_ERR. importTicketAck deletes
// the ticket, so context must not be used after it.
s32 logAck(s32 result, void *archive, void *context)
{
    auto *arch = static_cast<ARCHIVE_OBJ_S *>(archive);
    s32 reported = result;
    if (result == 0) {
        u64 record = 0;
        if (arch == nullptr || IArchiveStartObjOper(arch, &record) != 0 || IArchiveAck(arch, &reported) != 0) {
            reported = VORN_ERR;
        }
    }
    freeArchiveObj(arch);
    importTicketAck(static_cast<ImportAckTicket *>(context), result, reported);
    return 0;
}

}  // namespace

namespace {

// A set on the metadata database under a new serial id of this server, each
// named database's cells written by rows; null when any cell failed.
template <typename Rows>
ARCHIVE_OBJ_S *buildRecordSet(const std::vector<std::string> &names, Rows rows)
{
    SetOpDes *des = createSetOpDes();
    if (des == nullptr) {
        return nullptr;
    }
    VornSeriId id {};
    makeVornSeriId(vornImportTaskEnv().localNode(), 2, &id);
    (void)addSetDBIdToArch(des->archive, 0);
    (void)addSetSeriIdToArch(des->archive, &id);
    for (const std::string &name : names) {
        u64 seq = 0;
        std::string type;
        // For a database without a record seq stays 0 and exists is false, which makes the row
        // writers insert or delete instead of update.
        bool exists = vornImportEnv().existing(name.c_str(), &seq, &type);
        rows(des, name, exists, seq);
    }
    // The writers drop each cell's return value, so this one check after the last name is what
    // keeps a partly built set from being sent.
    if (des->error != 0) {
        VORN_LOG_ERR("exec vorn set operation fail because there is error in this set operation(error opcode = %u)",
                     des->failOpcode);
        destorySetOpDes(des);
        return nullptr;
    }
    (void)addSetTableNameToArch(des->archive, des);
    ARCHIVE_OBJ_S *archive = des->archive;
    // Detached first, so that destroying the descriptor leaves the archive to the caller.
    des->archive = nullptr;
    destorySetOpDes(des);
    return archive;
}

// Takes over the set and frees it whether or not the send worked, so the caller must not touch it
// again.
s32 sendRecordSet(ImportTask *task, ARCHIVE_OBJ_S *set)
{
    if (set == nullptr) {
        VORN_LOG_ERR("VORN server write log cmd failed.");
        return -1;
    }
    u16 self = vornImportTaskEnv().localNode();
    ImportAckTicket *ticket = newImportAckTicket(task, self);
    s32 ret = ticket != nullptr ? sendServArchiveObjToServer(self, set, VORN_OP_SET, logAck, ticket) : VORN_ERR;
    if (ret != 0) {
        delete ticket;  // a refused send is never acknowledged
    }
    freeArchiveObj(set);
    VORN_LOG_INFO("VORN server write log cmd result(%d).", ret);
    return ret;
}

}  // namespace

// The record has the form a created database's has: the store directory and
// the bare name of the consensus log; the instance directory is found from
// the name and the import sequence, which is all readers take.
ARCHIVE_OBJ_S *buildImportLogSet(const std::vector<std::string> &names)
{
    const VornImportDirs &dirs = vornImportDirs();
    return buildRecordSet(names, [&](SetOpDes *des, const std::string &name, bool exists, u64 seq) {
        // An existing record keeps its type and file names, and a sequence of 4 becomes 5; a new
        // database starts at 0.
        if (exists) {
            (void)setText(des, name, "db_file_path", dirs.storeDir, VORN_OP_UPDATE);
            (void)setText(des, name, "paxos_log_file_path", dirs.storeDir, VORN_OP_UPDATE);
            (void)setNumber(des, name, "import_seq", seq + 1, VORN_OP_UPDATE);
            return;
        }
        // Zeroed so that a lookup that finds no type writes an empty db_type and the set is still
        // built.
        char staged[32] = {};
        std::string meta = dirs.stageDir + "/" + VORN_IMPORT_META_NAME;
        std::string member = name;
        (void)importPkgMemberOf(name.c_str(), &member);
        (void)getDbTypeFromImportMetaDb(meta.c_str(), member.c_str(), staged);
        (void)setText(des, name, "db_type", staged, VORN_OP_INSERT);
        (void)setText(des, name, "db_file_name", name, VORN_OP_INSERT);
        (void)setText(des, name, "db_file_path", dirs.storeDir, VORN_OP_INSERT);
        (void)setText(des, name, "paxos_log_file_path", dirs.storeDir, VORN_OP_INSERT);
        (void)setText(des, name, "paxos_log_file_name", std::string(VORN_PAXOS_LOG_PREFIX) + name, VORN_OP_INSERT);
        (void)setNumber(des, name, "import_seq", 0, VORN_OP_INSERT);
    });
}

// Writes the sequence as existing() reports it, without subtracting: where that is 4, the log set
// wrote 5 and this one writes 4.
ARCHIVE_OBJ_S *buildImportUndoSet(const std::vector<std::string> &names)
{
    return buildRecordSet(names, [](SetOpDes *des, const std::string &name, bool exists, u64 seq) {
        if (exists) {
            (void)setNumber(des, name, "import_seq", seq, VORN_OP_UPDATE);
        } else {
            (void)createVornSetOp(des, kRecordTable, name.c_str(), "", nullptr, VORN_OP_DELETE);
        }
    });
}

// dbNames is filled when the fetch step completes, so this must run after it.
s32 writeImportLog(ImportTask *task) { return sendRecordSet(task, buildImportLogSet(task->dbNames)); }

s32 undoImportLog(ImportTask *task) { return sendRecordSet(task, buildImportUndoSet(task->dbNames)); }
