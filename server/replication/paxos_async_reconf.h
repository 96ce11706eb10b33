// The answer of an asynchronous reconfiguration, bounded. The library answers
// every accepted reconfiguration once, but a change that cannot finish may
// take minutes; the caller's wait context counts answers for many instances
// and would wait with it. A watch thread answers the caller once: with the
// library's result, or with a failure when none came in time; a late answer
// is then dropped, and the caller's context is never touched twice.
#ifndef VORN_SERVER_REPLICATION_PAXOS_ASYNC_RECONF_H
#define VORN_SERVER_REPLICATION_PAXOS_ASYNC_RECONF_H

#include "platform/types.h"
#include "server/core/vorn_context.h"
#include "server/storage/storage.h"

// Longest wait for the library's answer to an asynchronous reconfiguration
// (it ends a change by itself within about 140 s). Tests shorten it with
// setPaxosSyncWaitLimitMs.
constexpr u32 VORN_PAXOS_ASYNC_RECONF_WAIT_MS = 140000;
// The result the caller is given when the library did not answer in time.
constexpr u32 VORN_PAXOS_ASYNC_RECONF_TIMEOUT = 0xFFFFFFFFu;

struct PaxosAsyncReconf;

// A record for one request.
PaxosAsyncReconf *allocPaxosAsyncReconf(s32 paxosInstId, PaxosReconfRetCb callback, WaitContext *context);
// The context to give the library with answerPaxosAsyncReconf.
void *paxosAsyncReconfAnswerContext(PaxosAsyncReconf *call);
// The library refused the request: nothing will answer.
void cancelPaxosAsyncReconf(PaxosAsyncReconf *call);
// The library accepted it: the watch starts and owns the record (when no
// thread can be started the caller is answered at once).
void watchPaxosAsyncReconf(PaxosAsyncReconf *call, u32 limitMs);
// The library's answer (an INFORM_CALLBACK; the context is the one named by
// paxosAsyncReconfAnswerContext).
s32 answerPaxosAsyncReconf(s32 paxosInstId, u32 result, void *wait);

#endif
