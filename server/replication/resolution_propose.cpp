#include "server/replication/resolution_propose.h"

#include <stdlib.h>

#include "ballot/paxos.h"
#include "outside/nodefabric/rpm.h"
#include "platform/clock.h"
#include "server/core/serv_state.h"
#include "server/core/serv_facts.h"
#include "server/proto/vorn_log.h"
#include "server/replication/paxos_stop_marks.h"
#include "server/replication/repl_env.h"
#include "server/replication/resolution_queue.h"
#include "server/storage/exec/db_submit.h"

namespace {

// A serving node that lost a decided value leaves service until the cluster
// monitor configures it again.
void leaveServiceIfServing()
{
    u16 state = vornServFacts().servState();
    if (state == VORN_NORMAL_STATE || state == VORN_UPGRADE_STATE) {
        vornReplEnv().leaveService();
    }
}

void processPaxosResult(u32 result, s32 paxosInstId, s32 dbId, u64 serial)
{
    // This server stopped the instance under its proposals (a client's stop
    // or restart of the database, a delete): the request is released
    // unanswered, as after a lost answer (its value may still be decided
    // when the instance starts again); the consensus did not fail, so the
    // node serves on.
    if ((result == PAXOS_NOT_YET_CONSULT || result == PAXOS_PROPOSAL_UNCOMMITTED) &&
        isPaxosInstStopping(paxosInstId)) {
        VORN_LOG_WARN("VORN_PAXOS_RETURN:proposal(dbId=%d,SN=%lu) not decided, its instance(%d) was stopped by this "
                      "server.",
                      dbId, (unsigned long)serial, paxosInstId);
        return;
    }
    switch (result) {
    case PAXOS_NOT_YET_CONSULT:
        VORN_LOG_WARN("VORN_PAXOS_RETURN:paxos notify proposal failed, rollback hash table(dbId=%d,SN=%lu).", dbId,
                      (unsigned long)serial);
        if (vornServFacts().servState() == VORN_NORMAL_STATE || vornServFacts().servState() == VORN_UPGRADE_STATE) {
            VORN_LOG_WARN("VORN_PAXOS_RETURN:paxos notify proposal failed, change state");
        }
        leaveServiceIfServing();
        break;
    case PAXOS_PROPOSAL_UNCOMMITTED:
        VORN_LOG_WARN("VORN_PAXOS_RETURN:paxos notify proposal failed, uncommited proposal(dbId=%d).", dbId);
        leaveServiceIfServing();
        break;
    default:
        VORN_LOG_WARN("VORN_PAXOS_RETURN:Paxos return unknown error with SN(%lu).", (unsigned long)serial);
        break;
    }
    VORN_LOG_WARN("Paxos propose return error(%u) with SN(%lu).", result, (unsigned long)serial);
}

VornResolution *allocResolution()
{
    return static_cast<VornResolution *>(calloc(1, sizeof(VornResolution)));
}

}  // namespace

s32 processPaxosPropose(s32 paxosInstId, u64 version, u32 result, void *value, u32 size, void *context)
{
    const VornReplEnv &env = vornReplEnv();
    if (context == nullptr) {
        freeRemoteProcessMsg(value);
        return -1;
    }
    u64 decision = ZULT_GetNanoSecond();
    // The pipeline's record of the proposal: its request, its times and its
    // admission archive, which the resolution takes over.
    auto *proposal = static_cast<ProposalContext *>(context);
    u64 serial = proposal->serialNum;
    s32 dbId = proposal->dbId;
    ARCHIVE_OBJ_S *proposalArchive = proposal->archive;

    VornResolution *r = nullptr;
    if (result != 0) {
        processPaxosResult(result, paxosInstId, dbId, serial);
    } else {
        r = allocResolution();
        ARCHIVE_OBJ_S *archive = nullptr;
        if (r == nullptr) {
            VORN_LOG_ERR("vorn server create resolution fail,allocate memory for paxos resolution fail.");
        } else if ((archive = env.deserClientMsg(value, size)) == nullptr) {
            VORN_LOG_ERR("vorn server create paxos resolution fail, deserialize data fail.");
            freeResolution(r);
            r = nullptr;
        }
        if (r == nullptr) {
            leaveServiceIfServing();
        } else {
            *r = VornResolution{paxosInstId, version, serial, archive, value, size,
                                PaxosResolution{proposal->arrivalTime, proposal->checkStartTime,
                                                proposal->submitTime, decision},
                                proposalArchive};
            VORN_LOG_DBG("Paxos return resolution with SN(%lu) version=%llu to VORN server. Start to write data to "
                         "disk.",
                         (unsigned long)serial, (unsigned long long)version);
            if (addResolutionToQueue(r) != 0) {
                freeArchiveObj(r->archive);
                freeResolution(r);
                r = nullptr;
                VORN_LOG_ERR("vorn server process paxos resolution fail, add resolution to queue fail.");
            }
        }
    }
    if (r != nullptr) {
        // The archive travels in the resolution now; only the record goes.
        delete proposal;
        return 0;
    }
    env.releaseInFlight(dbId, serial);
    freeArchiveObj(proposalArchive);
    delete proposal;
    freeRemoteProcessMsg(value);
    return -1;
}

// Test seam, never set on a real node: with VORN_TEST_META_LEARN_DELAY_MS=N
// (at most 10000) a member hands each value of the metadata database it
// learned to its apply queue N ms late, so a cluster test can show a server
// whose metadata copy lags the master's.
namespace {
u32 metaLearnDelayMs()
{
    static const u32 ms = [] {
        const char *v = getenv("VORN_TEST_META_LEARN_DELAY_MS");
        unsigned long n = v != nullptr ? strtoul(v, nullptr, 10) : 0;
        return static_cast<u32>(n > 10000 ? 10000 : n);
    }();
    return ms;
}
}  // namespace

s32 processPaxosResolution(s32 paxosInstId, u64 version, u32 result, void *value, u32 size, void *)
{
    const VornPaxosLib &lib = vornPaxosLib();
    if (metaLearnDelayMs() != 0 && vornInstLookup().dbIdOfPaxosInst(paxosInstId) == 0) {
        ZULT_msleep(metaLearnDelayMs());
    }
    if (result != 0) {
        VORN_LOG_WARN("vorn server process paxos resolution fail, paxos notice fail(%u).", result);
        return -1;
    }
    VornResolution *r = allocResolution();
    if (r == nullptr) {
        VORN_LOG_ERR("vorn server process paxos resolution fail, allocate memory for paxos resolution fail.");
        lib.paxosFreeProposal(value);
        return -1;
    }
    // Values learned from others are never compressed.
    ARCHIVE_OBJ_S *archive = value != nullptr ? deserArchiveObj(value, size) : nullptr;
    lib.paxosFreeProposal(value);
    if (archive == nullptr) {
        VORN_LOG_ERR("vorn server process paxos resolution fail, deserialize data fail.");
        freeResolution(r);
        return -1;
    }
    r->paxosInstId = paxosInstId;
    r->version = version;
    r->archive = archive;
    if (addResolutionToQueue(r) != 0) {
        freeArchiveObj(archive);
        freeResolution(r);
        VORN_LOG_ERR("vorn server process paxos resolution fail, add resolution to queue fail.");
        return -1;
    }
    return 0;
}
