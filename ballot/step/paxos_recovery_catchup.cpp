// Leader recovery, second stage, as steps: at the collect quorum the leader
// decides whether its log holds every committed version the quorum reported,
// which versions it must re-learn and from which members, or whether the logs
// do not join up; then it drives the catch-up exchanges one source at a time.
#include "ballot/step/paxos_step_rounds.h"

namespace {

uint32_t cid(const PaxosCore *inst)
{
    return inst->stNodemapInfo.clusterId;
}

constexpr uint32_t kMaxRetries = 5;
constexpr int64_t kRecoveryCatchupTicks = 600;

// Restarts the log at the database snapshot every member shares. Only when
// nothing committed lies above that snapshot: a member that committed and
// applied a later version would otherwise refuse every round after it, and
// those versions would be decided again with other values.
bool paxosCheckAllSnapshotEqual(PaxosCore *inst)
{
    LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    version_t S = inst->ullLastSnapshotVersion;
    for (uint32_t i = 1; i < r.uiPeerLastIndex; i++) {
        if (r.stPeerLast[i].ullSnapshotVersion != S) {
            return false;
        }
    }
    if (r.peerMaxLastCommittedVersion > S) {
        PAXOS_LOG(DBG_LOG_WARNING, "Cluster %u instance %d node %u snapshots equal at %llu but lastV %llu above them.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)S,
                  (unsigned long long)r.peerMaxLastCommittedVersion);
        return false;
    }
    inst->ullFirstCommitted = S;
    inst->ullLastCommitted = S;
    inst->ullLastCommittedInDB = S;
    inst->bAllSnapshotEqualExist = true;
    return true;
}

void paxosChooseVersion(version_t *startVersion, const version_t *maxVersion, const version_t *firstVersion,
                        version_t paxosSafeLogRegionSize)
{
    version_t base = *maxVersion >= paxosSafeLogRegionSize ? *maxVersion - paxosSafeLogRegionSize : 0;
    *startVersion = *firstVersion != 0 && *firstVersion - 1 > base ? *firstVersion - 1 : base;
}

void paxosUpdateCatchupMinV(PaxosCore *inst, version_t *peerMinLast, version_t *selfFirst,
                            version_t *selfLast)
{
    LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    *selfFirst = r.stPeerLast[0].ullFirstCommitted;
    *selfLast = r.stPeerLast[0].ullLastCommitted;
    r.stPeerLast[0].ullFirstCommitted = inst->ullLastSnapshotVersion;
    r.stPeerLast[0].ullLastCommitted = inst->ullLastSnapshotVersion;
    *peerMinLast = r.peerMaxLastCommittedVersion;
    for (uint32_t i = 1; i < r.uiPeerLastIndex; i++) {
        version_t f = r.stPeerLast[i].ullFirstCommitted;
        if (f != 0 && f < *peerMinLast) {
            *peerMinLast = f;
        }
    }
    if (*selfFirst != 0 && (*selfFirst > *peerMinLast || *selfLast >= *peerMinLast)) {
        *peerMinLast = *selfLast + 1;
    }
    inst->bAllSnapshotEqualStudyHistory = true;
}

void paxosUpdateFirstVersion(PaxosCore *inst, version_t selfFirst, version_t selfLast)
{
    if (selfFirst != 0 && inst->ullLastCommitted == selfLast) {
        inst->ullFirstCommitted = selfFirst;
    }
}

// The highest version reached from start by joining the reported log ranges.
version_t paxosGatherVersions(const LEADER_RECOVERY_S &r, version_t start, version_t max)
{
    version_t cv = start;
    for (bool moved = true; moved && cv <= max;) {
        moved = false;
        for (uint32_t i = 0; i < r.uiPeerLastIndex; i++) {
            const PEER_INFO_S &e = r.stPeerLast[i];
            if (e.ullFirstCommitted <= cv + 1 && cv + 1 <= e.ullLastCommitted) {
                cv = e.ullLastCommitted;
                moved = true;
            }
        }
    }
    return cv;
}

// The version up to which the leader holds every committed value without any
// log: its database has applied them, and its own log goes on from there with
// no gap. 0 when its log does not join its database. A leader that received
// its database as a copy starts its log above it, and the versions below are
// then in no member's log; members behind that copy are brought up by a copy
// of the database, not from a log.
version_t paxosLeaderHeldVersion(const PaxosCore *inst)
{
    const PEER_INFO_S &self = inst->stLeaderRecovery.stPeerLast[0];
    if (self.ullFirstCommitted == 0) {
        // An empty log begins after the database, whatever it holds.
        return self.ullLastCommitted <= inst->ullLastSnapshotVersion ? inst->ullLastSnapshotVersion : 0;
    }
    version_t held = inst->ullLastSnapshotVersion < self.ullLastCommitted ? inst->ullLastSnapshotVersion
                                                                           : self.ullLastCommitted;
    return self.ullFirstCommitted <= held + 1 ? held : 0;
}

bool paxosCheckWhetherCanCatchupSuccess(PaxosCore *inst, bool bUpdateMaxAndMin)
{
    LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    version_t max = r.peerMaxLastCommittedVersion;
    version_t min = r.peerMinFirstCommittedVersion;
    version_t selfFirst = 0;
    version_t selfLast = 0;
    if (bUpdateMaxAndMin) {
        if (r.stPeerLast[0].ullFirstCommitted != 0 && r.stPeerLast[0].ullLastCommitted == inst->ullLastSnapshotVersion) {
            PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u cannot sequence study, leader firstV=%llu lastV=%llu.",
                      cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst),
                      (unsigned long long)r.stPeerLast[0].ullFirstCommitted,
                      (unsigned long long)r.stPeerLast[0].ullLastCommitted);
            return false;
        }
        paxosUpdateCatchupMinV(inst, &min, &selfFirst, &selfLast);
        if (inst->ullLastSnapshotVersion < min) {
            PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u cannot sequence study, miniLastV=%llu snapshotV=%llu.",
                      cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)min,
                      (unsigned long long)inst->ullLastSnapshotVersion);
            return false;
        }
    }
    version_t start = 0;
    paxosChooseVersion(&start, &max, &min, inst->setSafeLogRegionSize);
    // A leader further behind than the safe region re-learns from its own end:
    // starting above it would leave versions it never held out of its log and
    // its database.
    if (!bUpdateMaxAndMin && start > r.stPeerLast[0].ullLastCommitted) {
        start = r.stPeerLast[0].ullLastCommitted;
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u choose start %llu+1.", cid(inst), inst->iPaxosInstanceId,
              paxosSelfNodeId(inst), (unsigned long long)start);
    version_t cv = paxosGatherVersions(r, start, max);
    version_t held = paxosLeaderHeldVersion(inst);
    // A leader whose own log begins above the start would relearn below it:
    // the store keeps such a catch-up apart, ending at the source's end, and
    // the versions above it that the leader's own log serves would be in no
    // file it writes on, so its next round would be refused and the instance
    // would go down. Its database holds everything up to held: it starts there.
    version_t ownFirst = r.stPeerLast[0].ullFirstCommitted != 0 ? r.stPeerLast[0].ullFirstCommitted : held + 1;
    bool belowOwnLog = ownFirst > start + 1;
    if (!bUpdateMaxAndMin && (cv != max || belowOwnLog) && held > start) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u gather from own snapshot %llu+1 (logs join up to %llu).",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)held,
                  (unsigned long long)cv);
        start = held;
        cv = paxosGatherVersions(r, start, max);
    }
    if (cv != max) {
        PAXOS_LOG(DBG_LOG_WARNING, "Cls %u instance %d node %u can gather (%llu+1,%llu), maxV %llu.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)start, (unsigned long long)cv,
                  (unsigned long long)max);
        return false;
    }
    inst->ullLastCommitted = start;
    r.canCatchupVersion = cv;
    r.startCatchupVersion = start;
    if (bUpdateMaxAndMin) {
        inst->ullFirstCommitted = start;
        inst->ullLastCommittedInDB = start;
        paxosUpdateFirstVersion(inst, selfFirst, selfLast);
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u can catchup from %llu+1 to %llu.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)start, (unsigned long long)cv);
    return true;
}

// Whether the leader lacks versions that no member's log can give it next:
// every log that reaches above what the leader holds begins above it. A copy
// for the members below the leader would not help; the leader is behind, and
// only a member holding every version can lead.
bool paxosLeaderBehindEveryLog(const PaxosCore *inst, version_t *held)
{
    const LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    version_t own = r.stPeerLast[0].ullLastCommitted;
    version_t db = paxosLeaderHeldVersion(inst);
    *held = own > db ? own : db;
    if (*held >= r.peerMaxLastCommittedVersion) {
        return false;
    }
    for (uint32_t i = 1; i < r.uiPeerLastIndex; i++) {
        const PEER_INFO_S &e = r.stPeerLast[i];
        if (e.ullFirstCommitted != 0 && e.ullFirstCommitted <= *held + 1 && *held < e.ullLastCommitted) {
            return false;
        }
    }
    return true;
}

bool paxosCheckWhetherCanCatchup(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    if (paxosCheckWhetherCanCatchupSuccess(inst, false)) {
        return true;
    }
    version_t held = 0;
    if (!paxosCheckAllSnapshotEqual(inst)) {
        if (paxosLeaderBehindEveryLog(inst, &held)) {
            PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u is behind every member's log (holds %llu of %llu).",
                      cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)held,
                      (unsigned long long)inst->stLeaderRecovery.peerMaxLastCommittedVersion);
            paxosRecoveryFailed(s, PAXOS_ERROR_RECOVERY_NO_CATCHUP_TARGET_FOUND);
            return false;
        }
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u could not gather continuous committed logs.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        paxosRecoveryFailed(s, PAXOS_ERROR_RECOVERY_NEED_FORCE_SNAPSHOT);
        return false;
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u All Snapshot Is Equal.", cid(inst), inst->iPaxosInstanceId,
              paxosSelfNodeId(inst));
    if (paxosCheckWhetherCanCatchupSuccess(inst, true)) {
        return true;
    }
    paxosHandleRecoveryCatchupEnd(s);
    return false;
}

// The leader's own log serves what it can of the plan.
void ownLogStep(PaxosCore *inst)
{
    PEER_INFO_S &self = inst->stLeaderRecovery.stPeerLast[0];
    if (inst->ullLastCommitted + 1 >= self.ullFirstCommitted && inst->ullLastCommitted < self.ullLastCommitted) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u catchup from %llu+1 to %llu.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)inst->ullLastCommitted,
                  (unsigned long long)self.ullLastCommitted);
        inst->ullLastCommitted = self.ullLastCommitted;
        // Those versions are in the store: a catch-up written below them
        // left the stored end at its own last version, and members asking
        // for the versions after it would be told there is nothing more.
        if (inst->ullLastCommittedInDB < self.ullLastCommitted) {
            inst->ullLastCommittedInDB = self.ullLastCommitted;
        }
        self.bAlreadyCatchup = true;
    }
}

bool usable(const PaxosCore *inst, const PEER_INFO_S &e)
{
    version_t L = inst->ullLastCommitted;
    return e.ullFirstCommitted <= L + 1 && e.ullLastCommitted > L && !e.bAlreadyCatchup && e.uiRetryTimes < kMaxRetries;
}

// The member that reached the highest version first, else the first usable
// one in order of arrival; never the leader's own entry.
void paxosGetNextCatchupTargetNodeId(PaxosCore *inst)
{
    LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    uint32_t pick = UINT32_MAX;
    uint32_t best = r.uiPeerMaxLastCommittedPeerIndex;
    if (best != 0 && best < r.uiPeerLastIndex && usable(inst, r.stPeerLast[best])) {
        pick = best;
    }
    for (uint32_t i = 1; pick == UINT32_MAX && i < r.uiPeerLastIndex; i++) {
        if (usable(inst, r.stPeerLast[i])) {
            pick = i;
        }
    }
    r.uiCurrentCatchupTargetPeerIndex = pick == UINT32_MAX ? 0 : pick;
    r.uiCurrentCatchupTargetNodeId = pick == UINT32_MAX ? UINT32_MAX : r.stPeerLast[pick].uiNodeId;
}

// Asks the current source, looked up in the map each time (the map may have
// been replaced since it was chosen); 0, or 107 when it is no member.
uint32_t catchupFromTarget(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    int32_t idx = paxosMapIndexOf(inst->stNodemapInfo, r.uiCurrentCatchupTargetNodeId);
    if (idx < 0) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u find node %u not exist in cluster.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), r.uiCurrentCatchupTargetNodeId);
        r.currentCatchupTargetNodeInfo = nullptr;
        return PAXOS_ERROR_NODE_NOT_IN_CLUSTER;
    }
    r.currentCatchupTargetNodeInfo = &inst->stNodemapInfo.nodeInfo[idx];
    paxosCatchup(s, *r.currentCatchupTargetNodeInfo);
    return 0;
}

// Chooses the next source and asks it; 0, or the code recovery fails with.
uint32_t catchupFromNextSource(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    paxosGetNextCatchupTargetNodeId(inst);
    if (r.uiCurrentCatchupTargetNodeId == UINT32_MAX) {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u could not find catchup target.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        return PAXOS_ERROR_RECOVERY_NO_CATCHUP_TARGET_FOUND;
    }
    PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u current catchup target is node %u.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst), r.uiCurrentCatchupTargetNodeId);
    return catchupFromTarget(s);
}

}  // namespace

void paxosLeaderLastEnd(PaxosStep s)
{
    PaxosCore *inst = s.inst;
    LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    uint32_t c = paxosCheckNormalCluster(inst);
    if (c != 0) {
        if (c != PAXOS_ERROR_RECOVERY_NEED_FORCE_SNAPSHOT && paxosCheckAllSnapshotEqual(inst)) {
            PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u All Snapshot Is Equal.", cid(inst),
                      inst->iPaxosInstanceId, paxosSelfNodeId(inst));
            paxosHandleRecoveryCatchupEnd(s);
            return;
        }
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u in a abnormal cluster.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst));
        paxosRecoveryFailed(s, PAXOS_ERROR_RECOVERY_NEED_FORCE_SNAPSHOT);
        return;
    }
    if (inst->ullLastCommitted == r.peerMaxLastCommittedVersion &&
        inst->ullFirstCommitted == r.peerMinFirstCommittedVersion) {
        PAXOS_LOG(DBG_LOG_INFO, "Cls %u instance %d node %u owned all V (%llu,%llu) in the universe.", cid(inst),
                  inst->iPaxosInstanceId, paxosSelfNodeId(inst), (unsigned long long)inst->ullFirstCommitted,
                  (unsigned long long)inst->ullLastCommitted);
        paxosHandleRecoveryCatchupEnd(s);
        return;
    }
    if (!paxosCheckWhetherCanCatchup(s)) {
        return;
    }
    ownLogStep(inst);
    if (inst->ullLastCommitted == r.peerMaxLastCommittedVersion) {
        paxosHandleRecoveryCatchupEnd(s);
        return;
    }
    inst->enPaxosSubState = PAXOS_SUB_STATE_RECOVERY_CATCHUP;
    paxosOutTimerStart(s, PAXOS_RECOVERY_COMMIT_TIMER, kRecoveryCatchupTicks);
    uint32_t e = catchupFromNextSource(s);
    if (e != 0) {
        paxosRecoveryFailed(s, e);
    }
}

void paxosCheckRecoveryCatchupEnd(PaxosStep s, uint32_t previousCatchupResult)
{
    PaxosCore *inst = s.inst;
    LEADER_RECOVERY_S &r = inst->stLeaderRecovery;
    PEER_INFO_S &src = r.stPeerLast[r.uiCurrentCatchupTargetPeerIndex];
    if (previousCatchupResult == PAXOS_CATCHUP_SUCCESS_RESULT) {
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u catch up with node %u success in recovery process.",
                  cid(inst), inst->iPaxosInstanceId, paxosSelfNodeId(inst), src.uiNodeId);
        src.bAlreadyCatchup = true;
    } else if (src.uiRetryTimes < kMaxRetries) {
        PAXOS_LOG(DBG_LOG_WARNING, "Cls %u instance %u Leader retry to catchup with node %u the %u time.", cid(inst),
                  static_cast<uint32_t>(inst->iPaxosInstanceId), src.uiNodeId, src.uiRetryTimes);
        src.uiRetryTimes++;
        uint32_t e = catchupFromTarget(s);
        if (e != 0) {
            paxosRecoveryFailed(s, e);
        }
        return;
    } else {
        PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d Leader catchup with node Id %u not success after retry 3 times.",
                  cid(inst), inst->iPaxosInstanceId, src.uiNodeId);
    }
    if (inst->ullLastCommitted < r.canCatchupVersion) {
        ownLogStep(inst);
        if (inst->ullLastCommitted != r.canCatchupVersion) {
            uint32_t e = catchupFromNextSource(s);
            if (e != 0) {
                paxosRecoveryFailed(s, e);
            }
            return;
        }
        PAXOS_LOG(DBG_LOG_INFO, "Cluster %u instance %d node %u finish to catchup.", cid(inst), inst->iPaxosInstanceId,
                  paxosSelfNodeId(inst));
    }
    paxosOutTimerStop(s, PAXOS_RECOVERY_COMMIT_TIMER);
    paxosOutTimerStop(s, PAXOS_CATCHUP_TIMER);
    paxosHandleRecoveryCatchupEnd(s);
}

void paxosHandleRecoveryCatchupTimeOut(PaxosStep s, const PAXOS_MSG_OP_TIMEOUT_S &)
{
    PaxosCore *inst = s.inst;
    if (inst->stNodemapInfo.role != LEADER || inst->enPaxosState != PAXOS_STATE_RECOVERING ||
        inst->enPaxosSubState != PAXOS_SUB_STATE_RECOVERY_CATCHUP) {
        return;
    }
    PAXOS_LOG(DBG_LOG_ERROR, "Cluster %u instance %d node %u recovery catch up time out.", cid(inst),
              inst->iPaxosInstanceId, paxosSelfNodeId(inst));
    paxosRecoveryFailed(s, PAXOS_ERROR_RECOVERY_CATCHUP_TIME_OUT);
}
