#include "ballot/lib/paxos_diagnose.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "ballot/lib/paxos_mem.h"
#include "ballot/lib/paxos_wrapper.h"
#include "ballot/worker/paxos_instance_manage.h"

namespace {

std::mutex s_fileLock;
std::string s_file = PAXOS_DIAGNOSE_FILE;

const char *const kRole[] = {"LEADER", "ACCEPTOR", "LEARNER"};
const char *const kState[] = {"RECOVERING", "ACTIVE", "UPDATING", "UPDATING_PREVIOUS", "CATCHUP", "WAIT_MESSAGE"};
const char *const kSub[] = {"FREE",           "HANDLE_MESSAGE", "RECOVERY_COLLECT", "RECOVERY_CATCHUP", "RECOVERY_COMMIT",
                            "CONSULT_ACCEPT", "CONSULT_COMMIT", "COP_ACCEPT",       "ACTIVATE_ACK"};
const char *const kThread[] = {"STOP", "START", "WORK", "DOWN"};

template <size_t N>
const char *nameOf(const char *const (&table)[N], uint32_t v)
{
    return v < N ? table[v] : table[0];
}

// Copies text into info within maxLen bytes, always terminated.
void answer(char *info, int32_t maxLen, const char *text)
{
    if (info == nullptr || maxLen <= 0) {
        return;
    }
    size_t n = strlen(text);
    if (n > static_cast<size_t>(maxLen) - 1) {
        n = static_cast<size_t>(maxLen) - 1;
    }
    memcpy(info, text, n);
    info[n] = '\0';
}

}  // namespace

extern "C" void paxosDiagnoseSeamSetFile(const char *path)
{
    std::lock_guard<std::mutex> g(s_fileLock);
    s_file = path != nullptr ? path : PAXOS_DIAGNOSE_FILE;
}

void paxosDiagnoseInit(PAXOS_ENGINE_INSTANCE_S *inst)
{
    PAXOS_DIAGNOSE_S &d = inst->stDiagnose;
    memset(&d, 0, sizeof(d));
    d.diagnoseMinWriteTime = 1000;
}

void paxosDiagnoseCountWrite(PAXOS_ENGINE_INSTANCE_S *inst, uint64_t ms)
{
    paxosDiagnoseCountWriteTime(&inst->stDiagnose, ms);
}

void paxosDiagnoseInitPrintIndex(int32_t *index, int32_t setIndex, int32_t maxIndex)
{
    *index = setIndex >= 0 && setIndex < maxIndex ? setIndex : 0;
}

char *paxosDiagnoseGetRecentRecord(PAXOS_ENGINE_INSTANCE_S *inst)
{
    PAXOS_DIAGNOSE_S &d = inst->stDiagnose;
    int32_t filled = d.diagnoseWriteMaxIndex > PAXOS_DIAGNOSE_RING ? PAXOS_DIAGNOSE_RING : d.diagnoseWriteMaxIndex;
    if (filled <= 0) {
        return nullptr;
    }
    auto *text = static_cast<char *>(paxosMalloc(static_cast<uint32_t>(filled) * 40U + 1U));
    if (text == nullptr) {
        PAXOS_LOG(DBG_LOG_INFO, "Paxos diagnose malloc fail.");
        return nullptr;
    }
    int32_t start = 0;
    if (filled == PAXOS_DIAGNOSE_RING) {
        paxosDiagnoseInitPrintIndex(&start, d.diagnoseWriteIndex, PAXOS_DIAGNOSE_RING);
    }
    size_t pos = 0;
    for (int32_t k = 0; k < filled; k++) {
        int32_t slot = (start + k) % PAXOS_DIAGNOSE_RING;
        char date[20];
        paxosGetCurStrTime(d.diagnoseWriteDate[slot], date, sizeof(date));
        char line[40];
        int n = snprintf(line, sizeof(line), "[%s %lu ms] ", date, (unsigned long)d.diagnoseWriteTime[slot]);
        size_t len = n < 0 ? 0 : (static_cast<size_t>(n) >= sizeof(line) ? sizeof(line) - 1 : static_cast<size_t>(n));
        // Each line keeps one byte of its 40 for the newline.
        if (len > 38) {
            len = 38;
        }
        memcpy(text + pos, line, len);
        pos += len;
        text[pos++] = '\n';
    }
    text[pos] = '\0';
    return text;
}

int32_t paxosDiagnoseInitInstance(int32_t id, char *info, int32_t maxLen)
{
    PAXOS_ENGINE_INSTANCE_S *inst = id >= 1 && id < PAXOS_MAX_INSTANCE_NUM ? paxosGetEngineInstance(id) : nullptr;
    char text[100];
    // Only an existing instance is reset, and only that is reported as done.
    if (inst != nullptr) {
        paxosDiagnoseInit(inst);
        snprintf(text, sizeof(text), "init success, instance id : %d ", id);
    } else {
        snprintf(text, sizeof(text), "init failed, no paxos instance id : %d ", id);
    }
    answer(info, maxLen, text);
    PAXOS_LOG(DBG_LOG_DEBUG, "Paxos diagnose clear info success, tatal paxos instance id = %d, result = %s", id, text);
    return inst != nullptr ? 0 : PAXOS_ERROR_INSTANCE_NOT_EXIST;
}

int32_t paxosDiagnoseGetAllInfo(int32_t id, char *info, int32_t maxLen)
{
    static const char *kEmpty = "get empty info, no one paxos instance!\n";
    PAXOS_ENGINE_INSTANCE_S *inst = id >= 1 && id < PAXOS_MAX_INSTANCE_NUM ? paxosGetEngineInstance(id) : nullptr;
    if (inst == nullptr || inst->stDiagnose.diagnoseAllWriteNum == 0) {
        answer(info, maxLen, kEmpty);
        return 0;
    }
    const PAXOS_DIAGNOSE_S &d = inst->stDiagnose;
    const PAXOS_NODEMAP_S &m = inst->stNodemapInfo;
    PAXOS_NODE_INFO_S none{};
    const PAXOS_NODE_INFO_S &leader = m.leaderInfo != nullptr ? *m.leaderInfo : none;
    const PAXOS_NODE_INFO_S &self = m.selfInfo != nullptr ? *m.selfInfo : none;
    char report[1200];
    snprintf(report, sizeof(report),
             "----------Count Info----------    \n"
             "   PaxosInstance ID : %d    \n"
             "   TotalNumOfWrite  : %lu    \n"
             "   AverWriteTime    : %lu ms    \n"
             "   MinWriteTime     : %lu ms    \n"
             "   MinWriteDate     : %s    \n"
             "   MaxWriteTime     : %lu ms    \n"
             "   MaxWriteDate     : %s    \n"
             "---------Cluster Info---------    \n"
             "   Cluster's ID     : %u    \n"
             "   Master Node Info : NID-%u N-%u S-%u P-%u    \n"
             "   Self Node Info   : NID-%u N-%u S-%u P-%u    \n"
             "----SelfNode Type and Stat----    \n"
             "   Node's Type      : %s    \n"
             "   PAXOS Status     : %s    \n"
             "   PAXOS Sub-Stat   : %s    \n"
             "   Msg Thread Stat  : %s    \n"
             "----------Init Param----------    \n"
             "   Save Disk        : %d    \n"
             "   Consistency      : %d    \n"
             "   Safe log SIZE    : %u    \n"
             "-----------Version------------    \n"
             "   First Version    : %lu    \n"
             "   Last  Version    : %lu    \n"
             "   Last  V_InDB     : %lu    \n"
             "   Snap  Version    : %lu    \n"
             "   AcceptEpoch      : %u    \n"
             "---Recent %d VERSION Info---\n",
             inst->iPaxosInstanceId, (unsigned long)d.diagnoseAllWriteNum,
             (unsigned long)(d.diagnoseAllWriteTime / d.diagnoseAllWriteNum), (unsigned long)d.diagnoseMinWriteTime,
             d.diagnoseMinWriteDate, (unsigned long)d.diagnoseMaxWriteTime, d.diagnoseMaxWriteDate, m.clusterId,
             leader.uiNodeId, leader.nodeMsgInfo.Nid, leader.nodeMsgInfo.Sid, leader.nodeMsgInfo.Pid, self.uiNodeId,
             self.nodeMsgInfo.Nid, self.nodeMsgInfo.Sid, self.nodeMsgInfo.Pid, nameOf(kRole, m.role),
             nameOf(kState, inst->enPaxosState), nameOf(kSub, inst->enPaxosSubState),
             nameOf(kThread, inst->enHandleMessageThreadState), inst->bNeedStore ? 1 : 0,
             inst->bStrongConsistent ? 1 : 0, inst->setSafeLogRegionSize, (unsigned long)inst->ullFirstCommitted,
             (unsigned long)inst->ullLastCommitted, (unsigned long)inst->ullLastCommittedInDB,
             (unsigned long)inst->ullLastSnapshotVersion, inst->uiAcceptedEpoch, d.diagnoseWriteMaxIndex);
    std::string out = report;
    char *recent = paxosDiagnoseGetRecentRecord(inst);
    if (recent != nullptr) {
        std::string path;
        {
            std::lock_guard<std::mutex> g(s_fileLock);
            path = s_file;
        }
        out += path;
        // The file lies in a shared directory: never follow a link there.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd >= 0) {
            size_t len = strlen(recent);
            ssize_t w = write(fd, recent, len);
            if (w < 0 || static_cast<size_t>(w) != len) {
                PAXOS_LOG(DBG_LOG_ERROR, "Paxos instance %d diagnsoe fwrite failed,err=%s.", id, strerror(errno));
            }
            close(fd);
        }
        paxosFree(recent);
    }
    answer(info, maxLen, out.c_str());
    return 0;
}

int32_t paxosDiagnoseCmdDone(PAXOS_DIAGNOSE_E cmdType, int32_t id, char *info, int32_t maxLen)
{
    using Handler = int32_t (*)(int32_t, char *, int32_t);
    struct Row {
        PAXOS_DIAGNOSE_E code;
        Handler handler;
    };
    static const Row g_rcvPaxosDiagnoseHandle[2] = {
        {PAXOS_DIAGNOSE_INDEX_CLEAR_INFO, paxosDiagnoseInitInstance},
        {PAXOS_DIAGNOSE_INDEX_GET_INFO, paxosDiagnoseGetAllInfo},
    };
    if (static_cast<uint32_t>(cmdType) >= 2) {
        answer(info, maxLen, "");
        return PAXOS_ERROR_ARGS_INVALID;
    }
    return g_rcvPaxosDiagnoseHandle[cmdType].handler(id, info, maxLen);
}
