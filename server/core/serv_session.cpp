/*
 * Keeps a table of client sessions, addressed by site, node id and sid, and answers join and
 * keep-alive messages. Messages enter through a queue; one worker thread takes them off, checks
 * role and lease, changes the table and sends the answer. A timer thread only queues periodic
 * time-out checks for that same worker. The table has its own mutex, which is not recursive, and
 * the queue has a second one. Adds are refused until init has published the queue, and exit stops
 * both threads before it frees the table and the queue.
 */
#include "server/core/serv_session.h"

#include <errno.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "outside/nodefabric/cluster_queue.h"
#include "outside/nodefabric/node_identity.h"
#include "outside/nodefabric/rpm.h"
#include "platform/thread.h"
#include "server/proto/vorn_log.h"
#include "server/core/core_seam.h"
#include "server/core/replication_ops.h"
#include "server/core/serv_reply.h"
#include "server/core/serv_send.h"
#include "server/core/serv_state.h"
#include "server/core/mon_lease.h"
#include "server/core/vorn_context.h"
#include "server/core/vorn_file_util.h"
#include "server/proto/vorn_msg_code.h"

// The head points to itself, which is an empty list, so lookups and vornServerSessionDestroy work
// even before vornServerSessionInit has run.
VornServerSessionTable g_vornServerSession = {{&g_vornServerSession.sites, &g_vornServerSession.sites},
                                              PTHREAD_MUTEX_INITIALIZER};

namespace {

// One entry in a site's callback list, allocated on registration and freed on unregistration or
// when the site is destroyed.
struct VornSessionCallback {
    struct list_head link;
    VornSessionStatusFn fn;
};

// One queued piece of work. A time-out check carries a null msg; a join record holds its message
// until the worker hands it on, or until freeSessionRecord releases both with the queue.
struct SessionRecord {
    u64 opcode;
    void *msg;
    // Handed to vornServerProcSessionMsg, which ignores it: the size that counts is rpmLen from
    // the message's own rpm info.
    u32 length;
};

// Pause between two queued time-out checks, in the units vornSleepTicks takes. An exit may have to
// wait out one such pause before the timer thread sees its flag.
constexpr u32 VORN_SESSION_TIMER_TICKS = 100;

// Adds come from the messaging thread while the module may be stopping: the
// queue pointer and the semaphore are used and torn down under this lock.
pthread_mutex_t s_queueLock = PTHREAD_MUTEX_INITIALIZER;
// Null while the module is not running, which is how addSessionMsgToQueue knows to refuse.
CLUSTER_QUEUE_S *s_sessionQueue = nullptr;
// Posted once for each queued record, and also by vornServerSessionExit to wake the worker when
// there may be nothing to fetch.
sem_t s_sessionSem;
std::atomic<bool> s_timerExit{false};
std::atomic<bool> s_procExit{false};
// Raised before a thread is created and lowered by the thread just before it returns, so zero
// means that neither thread uses the queue any more.
std::atomic<int> s_threadsRunning{0};

// Holds the table mutex for one scope. Copying is deleted because a copy would unlock a second
// time. Code inside such a scope must not call getVornServSessionEpoch, updateAllSessionEpoch or
// vornServerProcSession, which lock the mutex themselves.
struct TableLock {
    TableLock() { pthread_mutex_lock(&g_vornServerSession.lock); }
    ~TableLock() { pthread_mutex_unlock(&g_vornServerSession.lock); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
};

// The site record of a name; the table mutex is held.
VornServSessionSite *findSite(const char *site)
{
    struct list_head *pos;
    for (pos = g_vornServerSession.sites.next; pos != &g_vornServerSession.sites; pos = pos->next) {
        auto *s = list_entry(pos, VornServSessionSite, link);
        if (vornStrncmp(s->siteName, site, VORN_NAME_LEN) == 0) {
            return s;
        }
    }
    return nullptr;
}

// Registered for each site that vornServerSessionJoinAction creates. Any status other than 1
// counts as down and drops the client's subscriptions. It runs under the table mutex, so the
// replication hook must not come back into functions that lock it.
void clientSessionChangeCallBack(const char *site, const VornSessionKey *key, s32 status)
{
    if (key == nullptr) {
        VORN_LOG_ERR("VORN_SESSION_SERV: Session change client info is null.");
        return;
    }
    if (status == 1) {
        VORN_LOG_LIMIT(20, DBG_LOG_INFO,
                       "VORN_SESSION_SERV: VORN server receive client with site(%s) nodeid(%u) sid(%u) session status "
                       "is up.",
                       site, (u32)key->nodeId, (u32)key->sid);
        return;
    }
    (void)vornReplication().vornSyncProcessDelSubInfo(site, key->nodeId, key->sid);
    VORN_LOG_LIMIT(20, DBG_LOG_INFO,
                   "VORN_SESSION_SERV: VORN server receive client with site(%s) nodeid(%u) sid(%u) session status is "
                   "down.",
                   site, (u32)key->nodeId, (u32)key->sid);
}

// Calls the site's callbacks; the table mutex is held.
void vornServerSessionStatusNotify(VornServSessionSite *site, const VornServSession *session, s32 status)
{
    VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_SESSION_SERV: notify session status change to %s.",
                   status == 1 ? "up" : "down");
    // The callbacks get a copy of the ids on this stack frame, so the key pointer is good only
    // during the call.
    VornSessionKey key{session->nodeId, session->sid, session->pid};
    struct list_head *pos;
    // The next link is read after the callback returns, so a callback must not unregister itself:
    // its node would already be freed.
    for (pos = site->callbacks.next; pos != &site->callbacks; pos = pos->next) {
        list_entry(pos, VornSessionCallback, link)->fn(site->siteName, &key, status);
    }
}

// Unlinks and frees a session; the table mutex is held.
void clearSession(VornServSessionSite *site, VornServSession *session)
{
    VORN_LOG_LIMIT(20, DBG_LOG_INFO, "VORN_SESSION_SERV: clear session info(%s,%u-%u)", site->siteName,
                   (u32)session->nodeId, (u32)session->sid);
    // The list and the table slot both refer to the session, so both let go of it before the
    // memory is freed. Callers that report the end do so first, because the notification reads the
    // ids from the session.
    list_del(&session->link);
    site->table[session->nodeId][session->sid] = nullptr;
    freeVornMemSub(session);
}

// The caller holds the table mutex and has already found no site of this name; duplicates are not
// looked for here.
VornServSessionSite *addVornServSession(const char *siteName)
{
    // Free table slots must read as null and the name must end in a zero byte, yet neither is set
    // below: both rely on allocVornMem returning zeroed memory.
    auto *site = (VornServSessionSite *)allocVornMem((s32)sizeof(VornServSessionSite));
    if (site == nullptr) {
        VORN_LOG_ERR("VORN_SESSION_SERV: alloc mem failed.");
        return nullptr;
    }
    strncpy(site->siteName, siteName, sizeof(site->siteName) - 1);
    INIT_LIST_HEAD(&site->sessions);
    INIT_LIST_HEAD(&site->callbacks);
    list_add_tail(&site->link, &g_vornServerSession.sites);
    return site;
}

// Guards the index into site->table: node 15 with sid 199 is the last valid pair, while node 16 or
// sid 200 is refused.
bool badAddress(u32 nodeId, u32 sid)
{
    if (nodeId >= VORN_SESSION_MAX_NODE || sid >= VORN_SESSION_MAX_SID) {
        VORN_LOG_ERR("VORN_SESSION_SERV:param error,nid=%u sid=%u.", nodeId, sid);
        return true;
    }
    return false;
}

// Join and keep-alive consume the message in every case: answered, or freed
// when refused.
s32 procJoin(void *msg, const char *siteName, const RPM_INFO_S &info, const VornSessionMsg &body)
{
    if (badAddress(info.sNid, info.sSid)) {
        freeRemoteProcessMsg(msg);
        return -1;
    }
    // The inner scope gives up the lock before the answer is sent, because vornServerProcSession
    // takes the same mutex to read the epoch.
    u32 status;
    {
        TableLock guard;
        VornServSessionSite *site = findSite(siteName);
        if (site == nullptr) {
            VORN_LOG_ERR("VORN_SESSION_SERV:session(%s) invalid.", siteName);
            freeRemoteProcessMsg(msg);
            return -1;
        }
        VornServSession *session = site->table[info.sNid][info.sSid];
        if (session == nullptr) {
            session = (VornServSession *)allocVornMem((s32)sizeof(VornServSession));
            if (session == nullptr) {
                VORN_LOG_ERR("VORN_SESSION_SERV: alloc mem failed.");
                freeRemoteProcessMsg(msg);
                return -1;
            }
            session->nodeId = info.sNid;
            session->sid = info.sSid;
            session->pid = info.sPid;
            session->lastMs = vornMonoMs();
            session->sessionEpoch = newVornServSessionEpoch();
            session->cliEpoch = body.cliEpoch;
            VORN_LOG_LIMIT(20, DBG_LOG_INFO,
                           "VORN_SESSION_SERV:add session node,site=%s,nid=%u,sid=%u,sessionEpoch=%llu, cliEpoch=%llu.",
                           siteName, (u32)info.sNid, (u32)info.sSid, (unsigned long long)session->sessionEpoch,
                           (unsigned long long)body.cliEpoch);
            // The session is complete, epochs included, before it becomes reachable and before the
            // callbacks hear of it.
            site->table[info.sNid][info.sSid] = session;
            list_add(&session->link, &site->sessions);
            vornServerSessionStatusNotify(site, session, 1);
            status = VORN_SESSION_JOINED;
        } else if (session->cliEpoch != 0 && session->cliEpoch == body.cliEpoch) {
            // The same client epoch means the same join sent again: it is dropped without an
            // answer, and lastMs is not refreshed. A stored cliEpoch of 0 identifies nobody, so
            // another join after it takes the reset branch below.
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN_SESSION_SERV:repeat join session, site(%s,%u-%u) cliEpoch=%u.",
                           siteName, (u32)info.sNid, (u32)info.sSid, (u32)body.cliEpoch);
            freeRemoteProcessMsg(msg);
            return 0;
        } else {
            // A different client epoch at the same address, say 8 where 7 is stored, ends the old
            // session but does not create a new one. The client is told to reset, and its next
            // join finds the slot empty.
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING,
                           "VORN_SESSION_SERV:old session is exit,notify reset site(%s,%u-%u cliEpoch=%llu, "
                           "sessionEpoch=%llu) jioncliEpoch=%llu.",
                           siteName, (u32)info.sNid, (u32)info.sSid, (unsigned long long)session->cliEpoch,
                           (unsigned long long)session->sessionEpoch, (unsigned long long)body.cliEpoch);
            vornServerSessionStatusNotify(site, session, 0);
            clearSession(site, session);
            status = VORN_SESSION_RESET;
        }
    }
    return vornServerProcSession(msg, status);
}

s32 procKeep(void *msg, const char *siteName, const RPM_INFO_S &info, const VornSessionMsg &body)
{
    if (badAddress(info.sNid, info.sSid)) {
        freeRemoteProcessMsg(msg);
        return -1;
    }
    u64 current = 0;
    // Read before the lock is taken, since the getter locks for itself. If it fails, current stays
    // 0 and lookedUp keeps that 0 from being compared as a real epoch.
    bool lookedUp = getVornServSessionEpoch(siteName, info.sNid, info.sSid, &current) == 0;
    u32 status;
    {
        TableLock guard;
        VornServSessionSite *site = findSite(siteName);
        if (site == nullptr) {
            VORN_LOG_ERR("VORN_SESSION_SERV:session(%s) invalid.", siteName);
            freeRemoteProcessMsg(msg);
            return -1;
        }
        VornServSession *session = site->table[info.sNid][info.sSid];
        // With epochFlag 0 the epoch is not compared and only the presence of the session counts.
        // Otherwise it must match: with current 500, a request showing 500 is kept and one showing
        // 501 goes to the branch that ends the session.
        if (body.epochFlag == 0 || (lookedUp && current == body.sessionEpoch)) {
            if (session != nullptr) {
                // This is what pushes the time-out of an existing session forward.
                session->lastMs = vornMonoMs();
                status = VORN_SESSION_KEPT;
            } else {
                VORN_LOG_WARN("VORN_SESSION_SERV:session info invalid,notify reset(%u-%u).", (u32)info.sNid,
                              (u32)info.sSid);
                status = VORN_SESSION_RESET;
            }
        } else {
            // A flagged keep-alive without a session also lands here, because its lookup failed;
            // there is then nothing to end and only the reset to send.
            if (session != nullptr) {
                vornServerSessionStatusNotify(site, session, 0);
                clearSession(site, session);
            }
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING,
                           "VORN_SESSION_SERV:epoch not match(req=%llu,current=%llu),notify reset(%u-%u).",
                           (unsigned long long)body.sessionEpoch, (unsigned long long)current, (u32)info.sNid,
                           (u32)info.sSid);
            status = VORN_SESSION_RESET;
        }
    }
    return vornServerProcSession(msg, status);
}

// Queues the check instead of running it, so that time-outs take their turn with joins and
// keep-alives on the worker. A refused add is only logged; the next turn tries again.
void *vornServerSessionTimerFunc(void *)
{
    while (!s_timerExit.load()) {
        if (addSessionMsgToQueue(VORN_OP_SESSION_CHECK, nullptr, 0) != 0) {
            VORN_LOG_ERR("VORN_SESSION_SERV: add session check event fail.");
        } else {
            VORN_LOG_DBG("VORN_SESSION_SERV: add timer event success.");
        }
        vornSleepTicks(VORN_SESSION_TIMER_TICKS);
    }
    VORN_LOG_INFO("VORN_SESSION_SERV: server timer thread exited.");
    s_threadsRunning.fetch_sub(1);
    return nullptr;
}

void *vornServerSessionProcFunc(void *)
{
    while (!s_procExit.load()) {
        // A signal can interrupt the wait; without the retry the loop would go on without having
        // taken a post.
        while (sem_wait(&s_sessionSem) != 0 && errno == EINTR) {
        }
        auto *record = (SessionRecord *)CLUSTER_QUEUE_FetchNoWait(s_sessionQueue);
        // A wake-up without a record can come from the extra posts of the exit, so go back and
        // test the flag.
        if (record == nullptr) {
            continue;
        }
        // The exit flag may have been set during the wait; from then on a message is released
        // instead of processed.
        if (s_procExit.load()) {
            freeRemoteProcessMsg(record->msg);
        } else {
            (void)vornServerProcSessionMsg(record->opcode, record->msg, record->length);
        }
        // Only the record is left to free: the message was passed to the handler or released
        // above.
        free(record);
    }
    VORN_LOG_INFO("VORN_SESSION_SERV:VORN session process thread has been exited !");
    s_threadsRunning.fetch_sub(1);
    return nullptr;
}

void freeSessionRecord(void *item)
{
    auto *record = (SessionRecord *)item;
    freeRemoteProcessMsg(record->msg);
    free(record);
}

// Takes the queue away from new adds first, then releases what it still holds.
void destroySessionQueue()
{
    pthread_mutex_lock(&s_queueLock);
    CLUSTER_QUEUE_S *queue = s_sessionQueue;
    s_sessionQueue = nullptr;
    // A null queue means there is nothing to destroy. The semaphore goes under the same lock
    // because an add posts while holding it, and so cannot post to a destroyed one.
    if (queue != nullptr) {
        CLUSTER_QUEUE_Destroy_Sub(queue, freeSessionRecord, VORN_SERV_LOG_PID);
        sem_destroy(&s_sessionSem);
    }
    pthread_mutex_unlock(&s_queueLock);
}

}  // namespace

// Puts the node id above the low 48 bits of the nanosecond clock and adds a random number. Node 1
// at 5000000000000 ns with random 7 gives 281474976710656 + 5000000000000 + 7 = 286474976710663.
// The clock part wraps after about 78 hours, and the addition can carry into the node bits, so do
// not read the node id back out of an epoch.
u64 newVornServSessionEpoch()
{
    u64 t = vornMonoNs();
    u64 n = getLocalNodeId();
    u32 r = 0;
    s32 ret = generateRandomNum(&r);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_SESSION_SERV: get random error,ret:%d.", ret);
        // Without a random number the epoch rests on node id and time alone.
        r = 0;
    }
    u64 epoch = ((n << 48) | (t & 0xFFFFFFFFFFFFULL)) + r;
    VORN_LOG_DBG("VORN_SESSION_SERV: new session epoch :%llu, random:%u.", (unsigned long long)epoch, r);
    return epoch;
}

// Gives all sessions the same value and sends nothing to the clients. A client finds out when its
// next keep-alive with the epoch flag no longer matches and is answered with a reset.
void updateAllSessionEpoch(u64 epoch)
{
    TableLock guard;
    struct list_head *sp;
    for (sp = g_vornServerSession.sites.next; sp != &g_vornServerSession.sites; sp = sp->next) {
        auto *site = list_entry(sp, VornServSessionSite, link);
        struct list_head *pos;
        for (pos = site->sessions.next; pos != &site->sessions; pos = pos->next) {
            auto *s = list_entry(pos, VornServSession, link);
            if (s->sessionEpoch != epoch) {
                VORN_LOG_INFO("VORN_SESSION_SERV: VORN server update (%s, %u-%u) session epoch (%llu to %llu).",
                              site->siteName, (u32)s->nodeId, (u32)s->sid, (unsigned long long)s->sessionEpoch,
                              (unsigned long long)epoch);
                s->sessionEpoch = epoch;
            }
        }
    }
}

// On a node that is not master the sessions stay in the table, but their epoch becomes 0 whatever
// value was passed.
void setVornServAllSessionEpoch(u64 epoch)
{
    updateAllSessionEpoch(getVornServRole() == VORN_MASTER_ROLE ? epoch : 0);
}

void renewVornServAllSessionEpoch() { setVornServAllSessionEpoch(newVornServSessionEpoch()); }

// Copies the epoch out under the lock. On failure *epoch is left as it was, which is why the
// callers here start it at 0.
s32 getVornServSessionEpoch(const char *siteName, u16 nodeId, u16 sid, u64 *epoch)
{
    if (siteName == nullptr || epoch == nullptr || nodeId >= VORN_SESSION_MAX_NODE || sid >= VORN_SESSION_MAX_SID) {
        VORN_LOG_ERR("VORN_SESSION_SERV: param error.");
        return -1;
    }
    TableLock guard;
    VornServSessionSite *site = findSite(siteName);
    if (site == nullptr) {
        VORN_LOG_ERR("VORN_SESSION_SERV: find session info failed.");
        return -1;
    }
    VornServSession *session = site->table[nodeId][sid];
    if (session == nullptr) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN_SESSION_SERV: session(%s-%u-%u) node info is NULL.", siteName,
                       (u32)nodeId, (u32)sid);
        return -1;
    }
    *epoch = session->sessionEpoch;
    return 0;
}

// A client epoch of 0 passes without a lookup, even where no session exists. With 500 stored, 0
// and 500 pass and 501 is refused; a missing session refuses everything but 0.
s32 checkSessionEpoch(const char *siteName, u16 nodeId, u16 sid, u64 cliEpoch)
{
    if (cliEpoch == 0) {
        VORN_LOG_INFO("VORN_SESSION_SERV:client session epoch is default, cliEpoch(%llu).",
                      (unsigned long long)cliEpoch);
        return 0;
    }
    u64 servEpoch = 0;
    if (getVornServSessionEpoch(siteName, nodeId, sid, &servEpoch) != 0) {
        VORN_LOG_WARN("VORN_SESSION_SERV:get server session epoch fail, cliEpoch(%llu).", (unsigned long long)cliEpoch);
        return -1;
    }
    if (servEpoch != cliEpoch) {
        VORN_LOG_WARN("VORN_SESSION_SERV:check session epoch fail, cliEpoch(%llu) servEpoch(%llu).",
                      (unsigned long long)cliEpoch, (unsigned long long)servEpoch);
        return -1;
    }
    return 0;
}

// Takes no lock: for a site in the table the caller must hold the table mutex, as
// vornServerSessionJoinAction does. A function can be registered once per site, and a new one goes
// to the front, so it is called before the older ones.
s32 vornServerSessionStatusRegister(VornServSessionSite *site, VornSessionStatusFn callback)
{
    struct list_head *pos;
    for (pos = site->callbacks.next; pos != &site->callbacks; pos = pos->next) {
        if (list_entry(pos, VornSessionCallback, link)->fn == callback) {
            VORN_LOG_ERR("VORN_SESSION_SERV: session callback function have registered.");
            return -1;
        }
    }
    auto *node = (VornSessionCallback *)allocVornMem((s32)sizeof(VornSessionCallback));
    if (node == nullptr) {
        VORN_LOG_ERR("VORN_SESSION_SERV: malloc session callback memory failed.");
        return -1;
    }
    node->fn = callback;
    list_add(&node->link, &site->callbacks);
    VORN_LOG_INFO("VORN_SESSION_SERV: registered session callback success.");
    return 0;
}

// Needs the same locking as the registration. It returns right after freeing the node, so the loop
// does not follow a freed link; -1 means the function was not registered.
s32 vornServerSessionStatusUnregister(VornServSessionSite *site, VornSessionStatusFn callback)
{
    struct list_head *pos;
    for (pos = site->callbacks.next; pos != &site->callbacks; pos = pos->next) {
        auto *node = list_entry(pos, VornSessionCallback, link);
        if (node->fn == callback) {
            list_del(&node->link);
            freeVornMemSub(node);
            VORN_LOG_INFO("VORN_SESSION_SERV: unregistered session callback success.");
            return 0;
        }
    }
    return -1;
}

// Frees sites, sessions and callback nodes without notifying anyone, so no subscriptions are
// dropped here. Each loop takes the first element until the list is empty, so no link of a freed
// element is read.
void vornServerSessionDestroy()
{
    TableLock guard;
    while (!list_empty(&g_vornServerSession.sites)) {
        auto *site = list_entry(g_vornServerSession.sites.next, VornServSessionSite, link);
        while (!list_empty(&site->sessions)) {
            clearSession(site, list_entry(site->sessions.next, VornServSession, link));
        }
        while (!list_empty(&site->callbacks)) {
            auto *node = list_entry(site->callbacks.next, VornSessionCallback, link);
            list_del(&node->link);
            freeVornMemSub(node);
        }
        list_del(&site->link);
        freeVornMemSub(site);
    }
}

// Answers a message with a status and the session's present epoch. The caller must not hold the
// table mutex. If the rpm info cannot be read or no reply can be allocated, the message is freed
// here and the client gets no answer.
s32 vornServerProcSession(void *msg, u32 status)
{
    RPM_INFO_S info{};
    if (getRpmInfo(msg, &info) != 0) {
        VORN_LOG_ERR("VORN_SESSION_SERV: server get rpm info failed.");
        freeRemoteProcessMsg(msg);
        return -1;
    }
    SITE_NAME_S site{};
    (void)getRPMSiteInfoFromRpmMsg(msg, &site);
    // The name is used as a C string from here on, so its end is forced.
    site.arraySn[sizeof(site.arraySn) - 1] = '\0';
    u64 epoch = 0;
    if (getVornServSessionEpoch(site.arraySn, info.sNid, info.sSid, &epoch) != 0) {
        VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN_SESSION_SERV:get epoch info failed(%s,%u-%u),notify reset.",
                       site.arraySn, (u32)info.sNid, (u32)info.sSid);
        // A client without a session is told to reset, whatever status the caller chose. This is
        // also the normal path after procJoin or procKeep has just ended the session, and the
        // epoch sent is then 0.
        status = VORN_SESSION_RESET;
        epoch = 0;
    }
    void *reply = allocRemoteProcessMsg(VORN_SESSION_MSG_LEN);
    if (reply == nullptr) {
        VORN_LOG_ERR("VORN_SESSION_SERV: alloc failed.");
        freeRemoteProcessMsg(msg);
        return -1;
    }
    VornSessionAck ack{0, 1, status, epoch};
    encodeVornSessionAck(&ack, (u8 *)reply);
    s32 ret = isVornLocalSite(site.arraySn) ? replyAsycRpmACK(msg, reply, VORN_SESSION_MSG_LEN)
                                            : replyAsycRpmACKWithSite(&site, msg, reply, VORN_SESSION_MSG_LEN);
    if (ret != 0) {
        VORN_LOG_ERR("VORN_SESSION_SERV: Send rpm ack failed(site=%s).", site.arraySn);
    }
    return ret != 0 ? -1 : 0;
}

// Handles joins and keep-alives alike: they share one opcode and differ in body.type. The first
// message from a site creates its record, so that procJoin and procKeep can find it.
s32 vornServerSessionJoinAction(void *msg)
{
    RPM_INFO_S info{};
    if (getRpmInfo(msg, &info) != 0) {
        VORN_LOG_ERR("VORN_SESSION_SERV: server get rpm info failed.");
        freeRemoteProcessMsg(msg);
        return -1;
    }
    SITE_NAME_S siteName{};
    (void)getRPMSiteInfoFromRpmMsg(msg, &siteName);
    siteName.arraySn[sizeof(siteName.arraySn) - 1] = '\0';
    {
        // Finding and adding happen under one lock, so the same site cannot be added twice. The
        // scope closes before procJoin or procKeep, which lock again.
        TableLock guard;
        VornServSessionSite *site = findSite(siteName.arraySn);
        if (site == nullptr) {
            site = addVornServSession(siteName.arraySn);
            if (site == nullptr || vornServerSessionStatusRegister(site, clientSessionChangeCallBack) != 0) {
                VORN_LOG_ERR("VORN_SESSION_SERV:add session info failed.");
                freeRemoteProcessMsg(msg);
                return -1;
            }
        }
    }
    // The identity of the client is the message head's source, never the body.
    VornSessionMsg body{};
    // Decoding only at the exact length keeps a short body from being read past its end.
    if (info.rpmLen == VORN_SESSION_MSG_LEN) {
        decodeVornSessionMsg((const u8 *)msg, &body);
    } else {
        body.type = ~0u;  // a body of another size is no session message
    }
    u64 start = vornMonoNs();
    s32 ret;
    if (body.type == VORN_SESSION_JOIN) {
        ret = procJoin(msg, siteName.arraySn, info, body);
    } else if (body.type == VORN_SESSION_KEEP) {
        ret = procKeep(msg, siteName.arraySn, info, body);
    } else {
        // The client waits for an answer: it hears that its message was no
        // session message.
        VORN_LOG_ERR("VORN_SESSION_SERV: session msg of %u bytes, type %u refused.", (u32)info.rpmLen, body.type);
        (void)servReplyErrorMsg(msg, VORN_ERR);
        ret = -1;
    }
    if (ret != 0) {
        VORN_LOG_ERR("VORN_SESSION_SERV:proc VORN session msg failed.");
    }
    VORN_LOG_DBG("VORN_SESSION_SERV:VORN server proc session msg opcoede = %llu, %s costtime = %llu us.",
                 (unsigned long long)info.rpmOpCode, body.type == VORN_SESSION_JOIN ? "join" : "keep",
                 (unsigned long long)((vornMonoNs() - start) / 1000));
    return ret;
}

void vornServerSessionTimeoutCheck()
{
    u64 now = vornMonoMs();
    TableLock guard;
    struct list_head *sp;
    for (sp = g_vornServerSession.sites.next; sp != &g_vornServerSession.sites; sp = sp->next) {
        auto *site = list_entry(sp, VornServSessionSite, link);
        struct list_head *pos = site->sessions.next;
        while (pos != &site->sessions) {
            auto *s = list_entry(pos, VornServSession, link);
            // Step on before clearSession can free s.
            pos = pos->next;
            // clearSession uses these ids as table indexes, so an entry out of range is skipped
            // and stays in the list.
            if (s->nodeId >= VORN_SESSION_MAX_NODE || s->sid >= VORN_SESSION_MAX_SID) {
                VORN_LOG_ERR("VORN_SESSION_SERV:param error,nid=%u sid=%u.", (u32)s->nodeId, (u32)s->sid);
                continue;
            }
            // The limit itself counts as expired: for a session last seen at 10000 ms, a check at
            // 15999 keeps it and one at 16000 ends it. The session ends at the first check past
            // the limit, not at the exact moment.
            if (now - s->lastMs >= VORN_SESSION_TIMEOUT_MS) {
                VORN_LOG_LIMIT(20, DBG_LOG_WARNING,
                               "VORN_SESSION_SERV: session (site=%s,nid=%u,sid=%u,pid=%u) timeout.", site->siteName,
                               (u32)s->nodeId, (u32)s->sid, (u32)s->pid);
                vornServerSessionStatusNotify(site, s, 0);
                clearSession(site, s);
            }
        }
    }
}

s32 vornServerProcSessionMsg(u64 opcode, void *msg, u32)
{
    u64 start = vornMonoNs();
    if (opcode == VORN_OP_SESSION_JOIN) {
        u16 role = getVornServRole();
        // Being master by role is not enough, the lease must be held too. Keep-alives pass here as
        // well: when refused they do not refresh lastMs, so the sessions of a node that lost its
        // mastership run out through the time-out check.
        if (role != VORN_MASTER_ROLE || !vornMasterLeaseHeld()) {
            VORN_LOG_WARN("VORN_SESSION_SERV:VORN serv master state is %u, refuse session connect.", (u32)role);
            return vornServerProcSession(msg, VORN_SESSION_RESET);
        }
        return vornServerSessionJoinAction(msg);
    }
    // A check record has no message, so there is nothing to answer or free.
    if (opcode == VORN_OP_SESSION_CHECK) {
        vornServerSessionTimeoutCheck();
        VORN_LOG_DBG("VORN_SESSION_SERV:VORN server proc session msg opcoede = %llu, costtime = %llu us.",
                     (unsigned long long)opcode, (unsigned long long)((vornMonoNs() - start) / 1000));
        return 0;
    }
    VORN_LOG_ERR("VORN_SESSION_SERV:VORN server proc session msg failed, opcoede = %llu", (unsigned long long)opcode);
    freeRemoteProcessMsg(msg);
    return -1;
}

// On success the queue owns msg. On -1 only the record has been freed and msg still belongs to the
// caller.
s32 addSessionMsgToQueue(u64 opcode, void *msg, u32 length)
{
    auto *record = (SessionRecord *)calloc(1, sizeof(SessionRecord));
    if (record == nullptr) {
        VORN_LOG_ERR("VORN_SESSION_SERV:session pointer is NULL.");
        return -1;
    }
    record->opcode = opcode;
    record->msg = msg;
    record->length = length;
    pthread_mutex_lock(&s_queueLock);
    if (s_sessionQueue == nullptr) {
        pthread_mutex_unlock(&s_queueLock);
        free(record);
        VORN_LOG_ERR("VORN_SESSION_SERV:VORN session msg queue is null.");
        return -1;
    }
    if (CLUSTER_QUEUE_Add(s_sessionQueue, record) != 0) {
        pthread_mutex_unlock(&s_queueLock);
        free(record);
        VORN_LOG_ERR("VORN_SESSION_SERV:Add session msg to queue failed.");
        return -1;
    }
    sem_post(&s_sessionSem);
    pthread_mutex_unlock(&s_queueLock);
    return 0;
}

s32 vornServerSessionJoinEnque(void *msg, u32 length)
{
    if (addSessionMsgToQueue(VORN_OP_SESSION_JOIN, msg, length) != 0) {
        VORN_LOG_ERR("VORN_SESSION_SERV: server proc client session join req fail.");
        return -1;
    }
    return 0;
}

// Builds the semaphore, then the queue, then the threads, and undoes the earlier steps when a
// later one that it cannot do without fails.
s32 vornServerSessionInit()
{
    // This forgets any sites still linked, so the table must be empty when the module starts.
    INIT_LIST_HEAD(&g_vornServerSession.sites);
    if (sem_init(&s_sessionSem, 0, 0) != 0) {
        VORN_LOG_ERR("VORN_SESSION_SERV:Init db manager msg queue failed.");
        return -1;
    }
    CLUSTER_QUEUE_S *queue = CLUSTER_QUEUE_Create_Sub(VORN_SESSION_QUEUE_CAPACITY, VORN_SERV_LOG_PID);
    if (queue == nullptr) {
        VORN_LOG_ERR("VORN_SESSION_SERV:Init db manager msg queue failed.");
        sem_destroy(&s_sessionSem);
        return -1;
    }
    // Published before the threads start, because the worker fetches from s_sessionQueue without
    // testing it for null.
    pthread_mutex_lock(&s_queueLock);
    s_sessionQueue = queue;
    pthread_mutex_unlock(&s_queueLock);
    // Cleared on each start, since an earlier exit leaves both flags set.
    s_timerExit = false;
    s_procExit = false;
    // Counted before the thread exists, so that an exit cannot read zero while the thread is still
    // starting; a failed creation takes the count back.
    s_threadsRunning.fetch_add(1);
    if (ZULT_CreateThread(vornServerSessionTimerFunc, nullptr, nullptr) != 0) {
        s_threadsRunning.fetch_sub(1);
        VORN_LOG_ERR("VORN_SESSION_SERV: call ZULT_CreateThread failed");
    }
    s_threadsRunning.fetch_add(1);
    if (ZULT_CreateThread(vornServerSessionProcFunc, nullptr, nullptr) != 0) {
        s_threadsRunning.fetch_sub(1);
        VORN_LOG_ERR("VORN_SESSION_SERV:fail to create thread for handle session msg on server.");
        // The timer thread may already be adding to the queue, so it has to be gone before the
        // queue is destroyed.
        s_timerExit = true;
        while (s_threadsRunning.load() > 0) {
            ZULT_msleep(10);
        }
        destroySessionQueue();
        return -1;
    }
    renewVornServAllSessionEpoch();
    VORN_LOG_INFO("VORN_SESSION_SERV:VORN session: init session success.");
    return 0;
}

s32 vornServerSessionExit()
{
    // Both flags are set before the first post, so a worker woken by it already sees that it must
    // stop.
    s_timerExit = true;
    s_procExit = true;
    sem_post(&s_sessionSem);
    // Both threads leave at their next turn; the queue goes once neither uses it.
    while (s_threadsRunning.load() > 0) {
        // Posted again on each turn, so the worker cannot stay blocked in sem_wait while this loop
        // waits for it.
        sem_post(&s_sessionSem);
        ZULT_msleep(10);
    }
    // No worker is left to touch the table. Adds are still accepted until destroySessionQueue
    // clears the pointer, and whatever they queued is released there.
    vornServerSessionDestroy();
    destroySessionQueue();
    VORN_LOG_INFO("VORN_SESSION_SERV:VORN session: exit session success.");
    return 0;
}
