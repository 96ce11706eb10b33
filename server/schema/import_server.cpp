// The import engine's record of server calls as the server answers them:
// the working nodes, sends whose acknowledgements come back to the engine,
// the metadata records written and taken back, the staged files and the
// client's answer.
#include "server/schema/import_task.h"

#include <atomic>
#include <cstdint>

#include "outside/nodefabric/slow_timer.h"

#include "server/core/cls_info.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_reply.h"
#include "server/core/serv_send.h"
#include "server/core/vorn_file_util.h"
#include "server/proto/arch_ack.h"
#include "server/proto/vorn_msg_code.h"
#include "server/schema/backup_env.h"
#include "server/schema/import_fetch.h"
#include "server/schema/import_log.h"

namespace {

constexpr u32 kNodeMapNodes = 8;

// The answer counts for the node the ticket names: the transport delivers
// only its answer, whatever node id the archive carries.
s32 ackCallback(s32 result, void *archive, void *context)
{
    auto *arch = static_cast<ARCHIVE_OBJ_S *>(archive);
    s16 node = -1;
    s32 reported = result;
    if (result == 0) {
        u64 record = 0;
        if (arch == nullptr || IArchiveStartObjOper(arch, &record) != 0 || IArchiveImportAck(arch, &node, &reported) != 0) {
            reported = VORN_ERR;
        }
    }
    freeArchiveObj(arch);
    importTicketAck(static_cast<ImportAckTicket *>(context), result, reported);
    return 0;
}

// The check of the working servers runs once a second while a task runs;
// a newer watch ends an older one.
std::atomic<uintptr_t> s_watch {0};

void watchTick(void *arg, u32)
{
    if (reinterpret_cast<uintptr_t>(arg) == s_watch.load() && checkImportMembers()) {
        (void)CLUSTER_SLOWTIMER_StartTimer(1, watchTick, arg);
    }
}

void watchMembersOfServer()
{
    (void)CLUSTER_SLOWTIMER_StartTimer(1, watchTick, reinterpret_cast<void *>(++s_watch));
}

s32 workNodesOfServer(std::vector<u16> *nodes)
{
    u8 map[VORN_NODE_BITMAP_BYTES] = {};
    if (getVornClsWorkMap(map) != 0) {
        return -1;
    }
    nodes->clear();
    for (u16 n = 0; n < kNodeMapNodes; n++) {
        if ((map[n / 8] >> (n % 8)) & 1u) {
            nodes->push_back(n);
        }
    }
    return 0;
}

s32 sendToServer(u16 node, ARCHIVE_OBJ_S *archive, u64 opcode, u32 timeoutSec, ImportTask *task)
{
    ImportAckTicket *ticket = newImportAckTicket(task, node);
    if (ticket == nullptr) {
        return VORN_ERR;
    }
    s32 ret = sendServArchiveObjToServerWithTimeout(node, archive, opcode, ackCallback, ticket, timeoutSec);
    if (ret != 0) {
        delete ticket;  // a refused send is never acknowledged
    }
    return ret;
}

// The result, and the database a server answered busy for when there is one.
void answerClientOfServer(void *msg, s32 result, const char *busyDb)
{
    if (busyDb == nullptr || busyDb[0] == '\0') {
        (void)servReplyProcessResult(result, msg, VORN_OP_IMPORT);
        return;
    }
    ARCHIVE_OBJ_S *archive = createAckArchive(result, VORN_OP_IMPORT);
    if (archive == nullptr || OArchiveBusyDb(archive, busyDb) != 0) {
        freeArchiveObj(archive);
        (void)servReplyProcessResult(result, msg, VORN_OP_IMPORT);
        return;
    }
    (void)postAckToSrcNode(msg, archive);
    freeArchiveObj(archive);
}

void removeStageOfServer() { (void)vornRemoveTree(vornImportDirs().stageDir.c_str()); }

}  // namespace

void offerServerToImportTask(VornImportTaskEnv &env)
{
    env.workNodes = workNodesOfServer;
    env.localNode = [] { return vornServFacts().localNodeId(); };
    env.send = sendToServer;
    env.writeLog = writeImportLog;
    env.undoLog = undoImportLog;
    env.stagedDbs = stagedImportDbFiles;
    env.answerClient = answerClientOfServer;
    env.removeStage = removeStageOfServer;
    env.watchMembers = watchMembersOfServer;
}
