#include "server/replication/repl_env.h"

#include "server/core/subsys_ops.h"

const VornReplEnv &vornReplEnv() { return VornSubsysTable<VornReplEnv>::installed(); }
u32 installVornReplEnv(const VornReplEnv &env) { return VornSubsysTable<VornReplEnv>::install(env); }
const VornPaxosLib &vornPaxosLib() { return VornSubsysTable<VornPaxosLib>::installed(); }
u32 installVornPaxosLib(const VornPaxosLib &lib) { return VornSubsysTable<VornPaxosLib>::install(lib); }

VornPaxosLib ballotPaxosLib()
{
    VornPaxosLib lib = emptyVornTable<VornPaxosLib>();
    lib.paxosCreate = ::paxosCreate;
    lib.paxosRegisterCb = ::paxosRegisterCb;
    lib.paxosUnregisterCb = ::paxosUnregisterCb;
    lib.paxosConf = ::paxosConf;
    lib.paxosInit = ::paxosInit;
    lib.paxosStart = ::paxosStart;
    lib.paxosStop = ::paxosStop;
    lib.paxosDestroy = ::paxosDestroy;
    lib.paxosShrinkConf = ::paxosShrinkConf;
    lib.paxosReconf = ::paxosReconf;
    lib.paxosProposeValue = ::paxosProposeValue;
    lib.paxosFreeProposal = ::paxosFreeProposal;
    lib.paxosReadLog = ::paxosReadLog;
    lib.paxosFreeLogUsedMemory = ::paxosFreeLogUsedMemory;
    lib.paxosGetMaxVersion = ::paxosGetMaxVersion;
    lib.paxosThreadHung = ::paxosThreadHung;
    lib.paxosDiskToNvram = ::paxosDiskToNvram;
    lib.paxosNvramToDisk = ::paxosNvramToDisk;
    lib.paxosCpNvramDBToDisk = ::paxosCpNvramDBToDisk;
    return lib;
}
