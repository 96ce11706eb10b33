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
#include "server/storage/db_file_copy.h"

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
    importActionAck(static_cast<ImportTask *>(context), result, -1, reported);
    return 0;
}

}  // namespace

ARCHIVE_OBJ_S *buildImportLogSet(const std::vector<std::string> &names)
{
    SetOpDes *des = createSetOpDes();
    if (des == nullptr) {
        return nullptr;
    }
    VornSeriId id {};
    makeVornSeriId(vornImportTaskEnv().localNode(), 2, &id);
    (void)addSetDBIdToArch(des->archive, 0);
    (void)addSetSeriIdToArch(des->archive, &id);
    const VornImportEnv &env = vornImportEnv();
    for (const std::string &name : names) {
        u64 seq = 0;
        std::string type;
        std::string dir;
        if (env.existing(name.c_str(), &seq, &type)) {
            dir = importInstDir(env.storeDir, name.c_str(), seq + 1);
            (void)setText(des, name, "db_file_path", dir, VORN_OP_UPDATE);
            (void)setText(des, name, "paxos_log_file_path", dir, VORN_OP_UPDATE);
            (void)setNumber(des, name, "import_seq", seq + 1, VORN_OP_UPDATE);
            continue;
        }
        char staged[32] = {};
        std::string meta = env.stageDir + "/" + VORN_IMPORT_META_NAME;
        (void)getDbTypeFromImportMetaDb(meta.c_str(), name.c_str(), staged);
        dir = importInstDir(env.storeDir, name.c_str(), 0);
        (void)setText(des, name, "db_type", staged, VORN_OP_INSERT);
        (void)setText(des, name, "db_file_name", name, VORN_OP_INSERT);
        (void)setText(des, name, "db_file_path", dir, VORN_OP_INSERT);
        (void)setText(des, name, "paxos_log_file_path", dir, VORN_OP_INSERT);
        (void)setText(des, name, "paxos_log_file_name", env.storeDir + "/paxos_" + name + "_0", VORN_OP_INSERT);
        (void)setNumber(des, name, "import_seq", 0, VORN_OP_INSERT);
    }
    if (des->error != 0) {
        VORN_LOG_ERR("exec vorn set operation fail because there is error in this set operation(error opcode = %u)",
                     des->failOpcode);
        destorySetOpDes(des);
        return nullptr;
    }
    (void)addSetTableNameToArch(des->archive, des);
    ARCHIVE_OBJ_S *archive = des->archive;
    des->archive = nullptr;
    destorySetOpDes(des);
    return archive;
}

s32 writeImportLog(ImportTask *task)
{
    ARCHIVE_OBJ_S *set = buildImportLogSet(task->dbNames);
    if (set == nullptr) {
        VORN_LOG_ERR("VORN server write log cmd failed.");
        return -1;
    }
    s32 ret = sendServArchiveObjToServer(vornImportTaskEnv().localNode(), set, VORN_OP_SET, logAck, task);
    freeArchiveObj(set);
    VORN_LOG_INFO("VORN server write log cmd result(%d).", ret);
    return ret;
}
