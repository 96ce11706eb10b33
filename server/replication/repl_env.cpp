/*
 * Keeps the two tables through which replication calls its neighbours and the consensus library,
 * and reduces the server's facts to a master id and a stop decision. ballotPaxosLib only builds a
 * table; it takes effect once it is passed to installVornPaxosLib.
 */
#include "server/replication/repl_env.h"

#include "server/core/mon_types.h"
#include "server/core/serv_facts.h"
#include "server/core/subsys_ops.h"
#include "server/proto/vorn_log.h"

const VornReplEnv &vornReplEnv() { return VornSubsysTable<VornReplEnv>::installed(); }
u32 installVornReplEnv(const VornReplEnv &env) { return VornSubsysTable<VornReplEnv>::install(env); }
const VornPaxosLib &vornPaxosLib() { return VornSubsysTable<VornPaxosLib>::installed(); }
u32 installVornPaxosLib(const VornPaxosLib &lib) { return VornSubsysTable<VornPaxosLib>::install(lib); }

u16 replMasterId()
{
    // The sentinel is returned on every failed lookup, whatever the call may have left in nid.
    u16 nid = VORN_REPL_NO_MASTER;
    return vornServFacts().clsMasterId(&nid) == 0 ? nid : VORN_REPL_NO_MASTER;
}

bool replNeedStopSync()
{
    u64 work = 0;
    u64 online = 0;
    // If either map cannot be read, no node can be judged down, so the answer is to carry on.
    if (vornServFacts().clsWorkMap(&work) != 0 || vornServFacts().onlineNodeMap(&online) != 0) {
        return false;
    }
    VORN_LOG_DBG("VORN_SNAPSHOT_SYNC:work map  %llu  online map %llu.", (unsigned long long)work,
                 (unsigned long long)online);
    // Each node is one bit of a u64, so VORN_MAX_NODE_NUM must not exceed 64. With work 0b0111 and
    // online 0b0101, nid 1 is in the first map only and the answer is true.
    for (u32 nid = 0; nid < VORN_MAX_NODE_NUM; nid++) {
        if ((work & (1ULL << nid)) != 0 && (online & (1ULL << nid)) == 0) {
            VORN_LOG_INFO("VORN_SNAPSHOT_SYNC:nid(%d) is down", (int)nid);
            return true;
        }
    }
    return false;
}

VornPaxosLib ballotPaxosLib()
{
    // Every slot of VornPaxosLib is assigned below; a slot added to the struct needs its line here
    // too.
    VornPaxosLib lib = emptyVornTable<VornPaxosLib>();
    lib.paxosConf = ::paxosConf;
    lib.paxosStart = ::paxosStart;
    lib.paxosStop = ::paxosStop;
    lib.paxosDestroy = ::paxosDestroy;
    lib.paxosReconf = ::paxosReconf;
    lib.paxosFreeProposal = ::paxosFreeProposal;
    lib.paxosReadLog = ::paxosReadLog;
    lib.paxosFreeLogUsedMemory = ::paxosFreeLogUsedMemory;
    lib.paxosCpNvramDBToDisk = ::paxosCpNvramDBToDisk;
    lib.paxosGlobalInit = ::paxosGlobalInit;
    lib.paxosGlobalDestroy = ::paxosGlobalDestroy;
    lib.paxosCreate = ::paxosCreate;
    lib.paxosInit = ::paxosInit;
    lib.paxosRegisterCb = ::paxosRegisterCb;
    lib.paxosUnregisterCb = ::paxosUnregisterCb;
    lib.paxosProposeValue = ::paxosProposeValue;
    lib.paxosGetMaxVersion = ::paxosGetMaxVersion;
    lib.paxosGetMinVersion = ::paxosGetMinVersion;
    lib.paxosRemoveLogs = ::paxosRemoveLogs;
    lib.paxosShrinkConf = ::paxosShrinkConf;
    lib.paxosThreadHung = ::paxosThreadHung;
    lib.paxosDiskToNvram = ::paxosDiskToNvram;
    lib.paxosNvramToDisk = ::paxosNvramToDisk;
    lib.paxosProcClusterEvent = ::paxosProcClusterEvent;
    return lib;
}
