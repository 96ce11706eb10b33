// The installation of every record of vorn_server: each record is built
// whole here from the builders of the subsystems that offer its slots, and
// installed by the one rule of server/core/subsys_ops.h. The count of slots
// each installation left absent is checked against the waiting list.
#include "server/main/vorn_compose.h"

#include <string.h>

#include "outside/nodefabric/rpm.h"
#include "outside/sysfacts/sysfacts.h"
#include "platform/clock.h"
#include "sentinel/sentinel.h"
#include "server/core/cls_info.h"
#include "server/core/dirty_flag.h"
#include "server/core/monitor_client_ops.h"
#include "server/core/serv_facts.h"
#include "server/core/serv_reply.h"
#include "server/core/serv_send.h"
#include "server/core/serv_state.h"
#include "server/core/serv_watchdog.h"
#include "server/core/upgrade_ops.h"
#include "server/core/virtual_ops.h"
#include "server/main/vorn_waiting_slots.h"
#include "server/proto/arch_query_result.h"
#include "server/proto/vorn_clock.h"
#include "server/proto/vorn_log.h"
#include "server/publish/pub_compose.h"
#include "server/replication/paxos_bind.h"
#include "server/replication/replication_compose.h"
#include "server/replication/resolution_apply.h"
#include "server/request/request_compose.h"
#include "server/virtual/vir_compose.h"
#include "server/virtual/vir_schema_upgrade.h"
#include "server/virtual/vir_seam.h"
#include "server/schema/backup_compose.h"
#include "server/schema/backup_env.h"
#include "server/schema/cfgdb_restore.h"
#include "server/schema/import_compose.h"
#include "server/schema/import_fetch.h"
#include "server/schema/import_task.h"
#include "server/schema/manage_compose.h"
#include "server/schema/schema_compose.h"
#include "server/schema/upgrade_compose.h"
#include "server/storage/sql/column_lookup.h"
#include "server/storage/instance/db_inst.h"
#include "server/storage/exec/db_submit.h"
#include "server/storage/copies/db_view_conn.h"
#include "server/storage/storage_compose.h"

namespace {

// #Ops turns the type's name into the record's name, so the waiting list must spell the type
// exactly the same way. The address of absentSlots differs per type and serves as the key in
// recordName().
#define VORN_RECORD(Ops) VornInstalledRecord {#Ops, &VornSubsysTable<Ops>::absentSlots}
// Must hold each record that composeVornServer() installs, 24 in all; the order does not matter. A
// type left out is installed under the name "unnamed record", which hides it from the waiting list
// and from the test.
const VornInstalledRecord s_records[] = {
    VORN_RECORD(VornMonitorClientOps), VORN_RECORD(VornRequestOps),   VORN_RECORD(VornStorageOps),
    VORN_RECORD(VornReplicationOps),   VORN_RECORD(VornUpgradeOps),   VORN_RECORD(VornVirtualOps),
    VORN_RECORD(VornPaxosLib),         VORN_RECORD(VornReplEnv),      VORN_RECORD(VornPubEnv),
    VORN_RECORD(VornReqEnv),           VORN_RECORD(VornPaxosBinding), VORN_RECORD(VornStoragePeers),
    VORN_RECORD(VornWriteModeEnv),     VORN_RECORD(VornInstLookup),   VORN_RECORD(VornManageImportOps),
    VORN_RECORD(VornDbReqOwner),
    VORN_RECORD(VornBackupEnv),        VORN_RECORD(VornImportTaskEnv), VORN_RECORD(VornImportEnv),
    VORN_RECORD(VirSeam),              VORN_RECORD(VirUpgradeSeam),   VORN_RECORD(VornClock),
    VORN_RECORD(VornColumnLookup),     VORN_RECORD(VornQueuedReqFree),
};
#undef VORN_RECORD

// Finds the name for a type by comparing function addresses, because the table keeps no type
// information at run time.
template <typename Ops>
const char *recordName()
{
    for (const VornInstalledRecord &r : s_records) {
        if (r.absentSlots == &VornSubsysTable<Ops>::absentSlots) {
            return r.name;
        }
    }
    return "unnamed record";
}

// Installs a record and checks the slots it left absent: the composition's
// count of records that left slots absent which are not waiting.
class Installer {
public:
    template <typename Ops>
    void install(const Ops &ops)
    {
        const char *name = recordName<Ops>();
        // The install returns how many slots are absent. A difference in either direction counts:
        // 3 absent with 2 waiting means a slot was forgotten, and 1 absent with 2 waiting means
        // the list still names a slot that is now filled.
        u32 absent = VornSubsysTable<Ops>::install(ops);
        u32 waiting = vornWaitingSlotCount(name);
        if (absent != waiting) {
            VORN_LOG_ERR("VORN server composition: %s left %u slots absent, %u are waiting.", name, absent, waiting);
            // Counts records and not slots, and does not stop the composition, so a single run
            // logs every record that is off.
            unexpected_++;
        }
    }
    // Builds a record from empty with the offers of the subsystems that
    // fill it, then installs it.
    template <typename Ops, typename... Offer>
    void build(Offer... offers)
    {
        // The offers run from left to right on the same record, so when two fill the same slot the
        // later one wins. An offer that assigns the whole record must come first, or it would wipe
        // out what earlier offers put in.
        Ops ops = emptyVornTable<Ops>();
        (offers(ops), ...);
        // Installed once, after the last offer, so that the absent count is taken from the
        // finished record.
        install(ops);
    }
    u32 unexpected() const { return unexpected_; }

private:
    u32 unexpected_ = 0;
};

// The library's context maker takes the answer function of its own type.
void *makeMonitorAsynContext(u64 opcode, VornAsynAnswerFn answer, void *context)
{
    // The context leaves here as a plain void pointer and is to be released through
    // destroyMonitorAsynContext(), which casts it back.
    return createClsAsynContext(opcode, answer, context);
}

void destroyMonitorAsynContext(void *context)
{
    // The cast is valid only for a pointer that came from createClsAsynContext(); nothing here can
    // check that.
    destoryClsAsynContext(static_cast<CLS_ASYNC_CONTEXT_S *>(context));
}

// Ten of the twelve slots take library functions directly. The two context slots go through the
// wrappers above, because the slots deal in void pointers and the library in its own context type.
void offerMonitorClient(VornMonitorClientOps &ops)
{
    ops.initClsMonCli = initClsMonCli;
    ops.initVornMon = initVornMon;
    ops.regVornMonOperSet = regVornMonOperSet;
    ops.regGetVornOperDetailFunc = regGetVornOperDetailFunc;
    ops.unregVornMonOperSet = unregVornMonOperSet;
    ops.addClsMonOpToQueue = addClsMonOpToQueue;
    ops.sendVornOperResultToVorn = sendVornOperResultToVorn;
    ops.sendVornOperToVorn = sendVornOperToVorn;
    ops.createClsAsynContext = makeMonitorAsynContext;
    ops.destroyClsAsynContext = destroyMonitorAsynContext;
    ops.leaseIllegalCount = getLeaseIllegalCnt;
    ops.membershipOperWaiting = clsMonMembershipOperWaiting;
}

// The core's replies.
void offerCoreToRequest(VornReqEnv &env)
{
    env.servReplyOkMsg = servReplyOkMsg;
    env.servReplyErrorMsg = servReplyErrorMsg;
    env.postAckToSrcNode = postAckToSrcNode;
}

// Replication's proposal and the disk copy's gaps, which admission and the
// completion of cache writes reach.
void offerReplicationToRequest(VornReqEnv &env)
{
    env.submitProposalToPaxos = submitProposalToPaxos;
    env.processResolutionGapOfCache = processResolutionGapOfCache;
}

void offerCoreToWriteMode(VornWriteModeEnv &env)
{
    // Two separate run modes are set through this record: the one of the start flow, and the
    // server's own in the next line. Both take similar calls, so take care not to swap them.
    env.setStartFlowRunMode = coreSetStartFlowRunMode;
    env.setRunMode = setVornServRunMode;
    env.setClsWriteMode = setVornClsFruStatus;
    env.setLocalDirtyFlag = setLocalVornDirtyFalg;
}

// The process's one clock: real time.
void offerRealClock(VornClock &clock)
{
    clock.monoNs = vornRealMonoNs;
    clock.wallSeconds = vornRealWallSeconds;
    clock.sleepMs = vornRealSleepMs;
}

}  // namespace

// A view of a static table: it stays valid for the whole process and the caller owns nothing.
std::span<const VornInstalledRecord> vornInstalledRecords() { return s_records; }

// Installs the records one by one, then registers the flow tables, and judges the result only at
// the end. On -1 everything has still been installed and registered, so the caller must refuse to
// start, as main does.
s32 composeVornServer()
{
    // The console server's messages are watched by the process's hang watch.
    diag_setServerFlowWatch(servConsoleFlowWatch());

    // Local to the call, so the count starts at zero each time; the composition tests call this
    // function more than once in a process.
    Installer in;
    in.build<VornClock>(offerRealClock);
    // install() is used directly where a subsystem hands over a finished record, as here, for the
    // request table and for the Paxos library. build() is for records put together from offers.
    in.install(storageColumnLookup());
    in.build<VornQueuedReqFree>(offerRequestToQueues);
    in.build<VornMonitorClientOps>(offerMonitorClient);
    in.install(vornRequestTable());
    // The lambda copies the whole storage table and so has to be the first offer;
    // offerDegradeToStorageOps then sets its slots on top. VornReplEnv and VornPubEnv below follow
    // the same pattern.
    in.build<VornStorageOps>([](VornStorageOps &ops) { ops = vornStorageTable(); }, offerDegradeToStorageOps);
    in.build<VornReplicationOps>(offerReplicationToCore, fillVornPublishOps);
    in.build<VornUpgradeOps>(offerUpgradeToCore, offerManageToCore, offerBackupToUpgrade);
    in.build<VornVirtualOps>(offerVirtualToCore);
    in.build<VornManageImportOps>(offerImportToManage, offerCfgdbRestoreToManage);
    in.install(ballotPaxosLib());
    in.build<VornReplEnv>([](VornReplEnv &env) { env = vornReplEnvOfServer(); }, offerRequestToReplication);
    in.build<VornDbReqOwner>(offerRequestToExecutor);
    in.build<VornPubEnv>([](VornPubEnv &env) { env = vornPubEnvOfServer(); }, offerVirtualToPublish,
                         offerRequestToPublish);
    // Six offers fill this one record, two of them defined in this file. A slot that none of them
    // sets stays absent and must be on the waiting list.
    in.build<VornReqEnv>(offerStorageToRequest, offerReplicationToRequest, offerCoreToRequest,
                         offerSchemaToRequest, offerUpgradeToRequest, offerManageToRequest);
    in.build<VornPaxosBinding>(offerReplicationToStorage);
    in.build<VornStoragePeers>(offerRequestToStoragePeers, offerSchemaToStoragePeers, offerUpgradeToStoragePeers,
                               offerVirtualToStoragePeers);
    in.build<VornWriteModeEnv>(offerCoreToWriteMode, offerRequestToWriteMode);
    in.build<VornInstLookup>(offerStorageLookups);
    in.build<VornBackupEnv>(offerServerToBackup);
    in.build<VornImportTaskEnv>(offerServerToImportTask);
    in.build<VornImportEnv>(offerServerToImport);
    in.build<VirSeam>(offerServerToVirSeam);
    in.build<VirUpgradeSeam>(offerServerToVirUpgrade);
    // Registered even when a record was off, which lets the tests inspect the tables whatever the
    // result.
    registerVornServTables();
    return in.unexpected() == 0 ? 0 : -1;
}
