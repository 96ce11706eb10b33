// The binding of the server to the consensus library: instances, their
// callbacks, membership and log settings; start, stop, reconfiguration and
// the write-mode moves, synchronous (bounded wait) or answered into a
// caller's wait context; proposals and log reads.
#ifndef VORN_SERVER_REPLICATION_PAXOS_BIND_H
#define VORN_SERVER_REPLICATION_PAXOS_BIND_H

#include "platform/types.h"
#include "server/core/vorn_context.h"
#include "server/storage/storage.h"

struct ProposalContext;

s32 initPaxosModule();
s32 finiPaxosModule();

// Creates an instance and registers the callbacks (slots left null get
// replication's own handlers): 0 with its id, else -1.
s32 createPaxosInstance(const VornPaxosCallbacks *callbacks, s32 *paxosInstId);
s32 finiPaxosInstance(s32 paxosInstId);
s32 regCbOfPaxosInstance(s32 paxosInstId, const VornPaxosCallbacks *callbacks);
s32 unRegCbOfPaxosInstance(s32 paxosInstId);
s32 confPaxosInstance(DbMediaType media, s32 paxosInstId, s32 dbId);
s32 initPaxosInstance(s32 paxosInstId, const PaxosInstLogParam *param, DbMediaType media, const DbInstInfo *record);

s32 startPaxosInstance(s32 paxosInstId);
s32 stopPaxosInstance(s32 paxosInstId);
s32 startPaxosInstAsync(s32 paxosInstId, WaitContext *context);
s32 stopPaxosInstAsync(s32 paxosInstId, WaitContext *context);
s32 reConfPaxosInstance(DbMediaType media, s32 paxosInstId, s32 dbId, u32 source);
s32 reConfPaxosInstanceAsyn(DbMediaType media, s32 paxosInstId, s32 dbId, u32 source, PaxosReconfRetCb callback,
                            WaitContext *context);
s32 shrinkConfPaxosInst(DbMediaType media, s32 paxosInstId, s32 dbId, u32 rollback);
s32 hangPaxosInstAsync(s32 dbId, s32 paxosInstId, WaitContext *context);
s32 writeBackPaxosInst(s32 dbId, s32 paxosInstId, WaitContext *context);
s32 writeThroughPaxosInst(s32 dbId, s32 paxosInstId, WaitContext *context);

s32 submitProposalToPaxos(u32 paxosInstId, void *value, u32 size, ProposalContext *context);
s32 readPaxosLog(s32 paxosInstId, u64 version, void **value, u32 *length);
s32 getPaxosMaxVersion(s32 paxosInstId, u64 *version);
// Removes the log files the instance no longer needs (the library's answer).
s32 removePaxosLogs(s32 paxosInstId);

// Answers of the library.
s32 paxosNoticeResultCb(s32 paxosInstId, u32 result, void *context);
s32 paxosNoticeReconfResultCb(s32 paxosInstId, u32 result, void *context);
s32 paxosNtfStartRetCb(s32 paxosInstId, u32 result, void *context);
s32 paxosNtfStopRetCb(s32 paxosInstId, u32 result, void *context);
void paxosNtfReconfRetCb(s32 paxosInstId, u32 result, WaitContext *context);
s32 paxosNtfWriteCtrlRetCb(s32 paxosInstId, u32 result, void *context);

// Callback slot 5: a consult failed and the instance went down.
s32 processPaxosConsultFailure(s32 paxosInstId, u32 code);

#endif
