// Client sessions: a client joins the master's server once and then keeps its
// session alive at least every 6 s. Each session has a 64-bit epoch; a client
// that shows a stale epoch is told to start over, and a session that ends
// drops the client's subscriptions.
#ifndef VORN_SERVER_CORE_SERV_SESSION_H
#define VORN_SERVER_CORE_SERV_SESSION_H

#include <pthread.h>

#include "platform/types.h"
#include "server/core/vorn_list.h"
#include "server/proto/session_msg.h"

constexpr u32 VORN_SESSION_MAX_NODE = 16;
constexpr u32 VORN_SESSION_MAX_SID = 200;
constexpr u64 VORN_SESSION_TIMEOUT_MS = 6000;
constexpr u32 VORN_SESSION_QUEUE_CAPACITY = 10000;

struct VornServSession {
    struct list_head link;
    u16 nodeId;
    u16 sid;
    u16 pid;
    u64 lastMs;
    u64 sessionEpoch;
    u16 cliEpoch;
};

struct VornSessionKey {
    u16 nodeId;
    u16 sid;
    u16 pid;
};

// Status callback: 1 up, 0 down. Runs under the session table mutex.
using VornSessionStatusFn = void (*)(const char *site, const VornSessionKey *key, s32 status);

struct VornServSessionSite {
    struct list_head link;
    char siteName[32];
    VornServSession *table[VORN_SESSION_MAX_NODE][VORN_SESSION_MAX_SID];
    struct list_head sessions;   // newest first
    struct list_head callbacks;  // VornSessionCallback
};

struct VornServerSessionTable {
    struct list_head sites;
    pthread_mutex_t lock;
};
extern VornServerSessionTable g_vornServerSession;

s32 vornServerSessionInit();
s32 vornServerSessionExit();
s32 vornServerSessionJoinEnque(void *msg, u32 length);
s32 addSessionMsgToQueue(u64 opcode, void *msg, u32 length);

u64 newVornServSessionEpoch();
void setVornServAllSessionEpoch(u64 epoch);
void updateAllSessionEpoch(u64 epoch);
// A new epoch for every session: what configure, repair and stop ask for.
void renewVornServAllSessionEpoch();

s32 getVornServSessionEpoch(const char *site, u16 nodeId, u16 sid, u64 *epoch);
s32 checkSessionEpoch(const char *site, u16 nodeId, u16 sid, u64 cliEpoch);
s32 vornServerSessionStatusRegister(VornServSessionSite *site, VornSessionStatusFn callback);
s32 vornServerSessionStatusUnregister(VornServSessionSite *site, VornSessionStatusFn callback);
void vornServerSessionDestroy();

// One queued record's work (the session thread calls it; tests too).
s32 vornServerProcSessionMsg(u64 opcode, void *msg, u32 length);
s32 vornServerSessionJoinAction(void *msg);
s32 vornServerProcSession(void *msg, u32 status);
void vornServerSessionTimeoutCheck();

#endif
