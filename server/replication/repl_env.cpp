#include "server/replication/repl_env.h"

namespace {
VornReplEnv &envSlot()
{
    static VornReplEnv s_env {};
    return s_env;
}
VornPaxosLib &libSlot()
{
    static VornPaxosLib s_lib {};
    return s_lib;
}
}  // namespace

const VornReplEnv &vornReplEnv() { return envSlot(); }
void installVornReplEnv(const VornReplEnv &env) { envSlot() = env; }
const VornPaxosLib &vornPaxosLib() { return libSlot(); }
void installVornPaxosLib(const VornPaxosLib &lib) { libSlot() = lib; }

VornPaxosLib ballotPaxosLib()
{
    VornPaxosLib lib;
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
