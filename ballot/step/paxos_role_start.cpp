// The start of an instance in its role, as steps: the state it enters (an
// acceptor begins to wait for its leader), and after the log is brought level
// with the server's snapshot, a leader's recovery: alone it settles its own
// log, with other members it begins the collect round.
#include <string.h>

#include "ballot/step/paxos_step_rounds.h"

void paxosStepReset(PaxosStep s, version_t snapshot)
{
    PaxosCore *inst = s.inst;
    inst->ullLastSnapshotVersion = snapshot;
    inst->bIsReconfiguring = inst->bIsInReconfigurFlow = inst->bIsShrinking = false;
    inst->bIsLeaderRecoveryFinished = inst->bIsInformStartCallback = inst->bNeedInformRestart = false;
    inst->bIsAcceptedLogWritten = inst->bIsBeginSent = inst->bIsEpochNeedFlush = false;
    inst->bAllSnapshotEqualStudyHistory = false;
    inst->ullLastAcceptVersion = 0;
    inst->uiLastAcceptEpoch = 0;
    inst->enPaxosState = PAXOS_STATE_RECOVERING;
    memset(inst->uiShrinkOutNodeIdArray, 0xFF, sizeof(inst->uiShrinkOutNodeIdArray));
    inst->uiShrinkOutNodeNum = 0;
}

void paxosStepStart(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    inst->enPaxosSubState = PAXOS_SUB_STATE_HANDLE_MESSAGE;
    if (inst->stNodemapInfo.role == LEADER) {
        inst->enPaxosState = PAXOS_STATE_RECOVERING;
        return;
    }
    inst->enPaxosState = PAXOS_STATE_WAIT_MESSAGE;
    // The wait for the leader is measured from here.
    paxosOutTimerStart(s, PAXOS_WAIT_MESSAGE_TIMER, PAXOS_WAIT_MESSAGE_TICKS);
}

uint32_t paxosStepLeaderRecover(PaxosStep s)
{
    if (s.inst->stNodemapInfo.role != LEADER) {
        return 0;
    }
    if (s.inst->stNodemapInfo.totalNodeNum == 1) {
        return paxosStepSingleNodeRecovery(s);
    }
    paxosStepLeaderStart(s);  // its start result comes with the step that ends it
    return 0;
}
