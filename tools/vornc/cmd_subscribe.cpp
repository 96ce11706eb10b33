// vornc subscribe: registers for the changes of one table on the master and
// prints each change as it comes, once and in version order. The session is
// kept alive every second; when the master stops answering (or resets the
// session) the client finds the serving master again, joins it and
// re-subscribes from the last version it holds, so the new master sends what
// it missed. With --journal the lines also go to a file, from which a
// restarted subscriber resumes at its last version.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "outside/nodefabric/rpm.h"
#include "platform/sql_name.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_pubsub.h"
#include "server/proto/session_msg.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_command.h"
#include "tools/vornc/vornc_db.h"
#include "tools/vornc/vornc_master.h"
#include "tools/vornc/vornc_subscribe.h"

namespace vornc {
namespace {

// What the message handler thread and the command share.
struct Subscriber {
    std::mutex mu;
    std::condition_variable cv;
    SubscriptionState state;
    s32 dbId = 0;
    std::string table;
    bool registered = false;
    int journal = -1;
    u64 shown = 0;
    bool invalid = false;
};

Subscriber s_sub;
std::atomic<bool> s_stop{false};

void onSignal(int) { s_stop = true; }

// Shows a taken publication: one write of its lines, so a journal never holds
// half of one.
void show(const std::string &lines)
{
    fputs(lines.c_str(), stdout);
    fflush(stdout);
    if (s_sub.journal >= 0 && write(s_sub.journal, lines.data(), lines.size()) != (ssize_t)lines.size()) {
        fprintf(stderr, "vornc: the journal could not be written: %s\n", strerror(errno));
    }
}

ARCHIVE_OBJ_S *answerPublication(void *msg, u32 length)
{
    Publication p;
    if (decodePublication(msg, length, &p) != 0) {
        fprintf(stderr, "vornc: a publication that cannot be read was refused\n");
        return createAckArchive(-1, VORNC_PUBLICATION_OPCODE);
    }
    std::lock_guard<std::mutex> lock(s_sub.mu);
    if (!s_sub.registered || p.dbId != s_sub.dbId || !isSameSqlName(p.table.c_str(), s_sub.table.c_str())) {
        fprintf(stderr, "vornc: version %llu of table %s of database %d is not this subscription's\n",
                (unsigned long long)p.version, p.table.c_str(), p.dbId);
        return createAckArchive(0, VORNC_PUBLICATION_OPCODE);
    }
    bool taken = s_sub.state.take(p);
    if (taken) {
        show(describePublication(p));
        s_sub.shown += p.changes.empty() ? 1 : p.changes.size();
        s_sub.cv.notify_all();
    }
    return publicationAnswer(p, taken, s_sub.state.have());
}

// Publications, version-sync messages and publication-invalid notices.
void onClientMessage(void *msg)
{
    RPM_INFO_S info{};
    if (getRpmInfo(msg, &info) != 0) {
        freeRemoteProcessMsg(msg);
        return;
    }
    ARCHIVE_OBJ_S *answer = nullptr;
    if (info.rpmOpCode == VORNC_PUBLICATION_OPCODE) {
        answer = answerPublication(msg, info.rpmLen);
    } else if (info.rpmOpCode == VORNC_PUB_INVALID_OPCODE) {
        ARCHIVE_OBJ_S *a = deserArchiveObj(msg, info.rpmLen);
        s32 dbId = 0;
        char *table = nullptr;
        if (a != nullptr && IArchivePubInvalidNotify(a, &dbId, &table) == 0) {
            std::lock_guard<std::mutex> lock(s_sub.mu);
            if (dbId == s_sub.dbId && isSameSqlName(s_sub.table.c_str(), table)) {
                fprintf(stderr, "vornc: the server ended the subscription of database %d table %s\n", dbId, table);
                s_sub.invalid = true;
                s_sub.cv.notify_all();
            }
        }
        freeArchiveObj(a);
        answer = createAckArchive(0, VORNC_PUB_INVALID_OPCODE);
    } else {
        answer = createAckArchive(0, info.rpmOpCode);
    }
    std::vector<u8> bytes;
    if (answer == nullptr || Client::encode(answer, &bytes) != 0) {
        freeArchiveObj(answer);
        freeRemoteProcessMsg(msg);
        return;
    }
    freeArchiveObj(answer);
    void *reply = allocRemoteProcessMsg((u32)bytes.size());
    if (reply == nullptr) {
        freeRemoteProcessMsg(msg);
        return;
    }
    memcpy(reply, bytes.data(), bytes.size());
    (void)replyAsycRpmACK(msg, reply, (u32)bytes.size());
}

struct Target {
    std::string dbName;  // empty: the id stands
    s32 dbId = 0;
    std::string table;
};

// A refusal's code in words. A name that no database has is taken by the
// server for a virtual database's and answered as such (10): for a name,
// that means no database of any kind has it.
std::string describeRefusal(const Target &t, s32 code)
{
    if (code == VORN_ERR_SUB_VIR_DB_NOT_EXIST && !t.dbName.empty()) {
        return std::string("error ") + resultCodeName(code) + " (" + std::to_string(code) +
               "): no such database: neither a database nor a virtual database is named " + t.dbName;
    }
    return describeResultCode(code);
}

// Registers (first time) or re-subscribes from the version held. 0, or the
// exit status of a failure that trying again will not mend.
int subscribeOn(u16 node, const Target &t, u64 sessionEpoch, u32 timeout, bool *retry)
{
    *retry = true;
    bool first;
    u64 have;
    s32 dbId;
    {
        std::lock_guard<std::mutex> lock(s_sub.mu);
        first = !s_sub.registered;
        have = s_sub.state.have();
        dbId = first ? t.dbId : s_sub.dbId;
    }
    u64 opcode = first ? VORN_OP_REG_SUB : VORN_OP_SYNC_REG_SUB;
    ARCHIVE_OBJ_S *req = buildSubscriptionRequest(opcode, dbId, first ? t.dbName : "", t.table, have,
                                                  first ? 0 : sessionEpoch);
    Reply reply;
    s32 ret = req == nullptr ? VORNC_ERROR : Client::callArchive(node, opcode, req, timeout, &reply);
    freeArchiveObj(req);
    if (ret != 0) {
        fprintf(stderr, "vornc: node %u did not answer the subscription\n", node);
        return EXIT_NO_ANSWER;
    }
    ARCHIVE_OBJ_S *a = deserArchiveObj(reply.payload.data(), (u32)reply.payload.size());
    u64 record = 0;
    s32 answerDb = 0;
    char *table = nullptr;
    u64 start = 0;
    u64 zero = 0;
    s32 code = -1;
    bool ok = a != nullptr && IArchiveStartObjOper(a, &record) == 0;
    // The server answers the table in the spelling the database gives it.
    std::string answeredTable = t.table;
    if (ok && first && record == VORN_OP_REG_SUB) {
        ok = IArchivePubInfo(a, &answerDb, &table, &start, &zero) == 0;
        if (ok && table != nullptr && isSameSqlName(table, t.table.c_str())) {
            answeredTable = table;
        }
    } else if (ok) {
        ok = IArchiveAck(a, &code) == 0 && code == 0;
    }
    freeArchiveObj(a);
    if (!ok) {
        fprintf(stderr, "vornc: subscription refused by node %u: %s\n", node,
                code == -1 ? describeAnswer(reply).c_str() : describeRefusal(t, code).c_str());
        // A database not readable yet (4) is worth asking again; so is a
        // general refusal of a re-subscription, which a master that has just
        // taken over may give while it loads. A first registration refused
        // for good (no such database or table, not a disk database) ends here.
        *retry = code == 4 || (!first && code == -1);
        return EXIT_FAILED;
    }
    std::lock_guard<std::mutex> lock(s_sub.mu);
    if (first) {
        s_sub.state = SubscriptionState(start);
        s_sub.dbId = answerDb;
        s_sub.registered = true;
        s_sub.table = answeredTable;
        std::string head = journalHeader(answerDb, answeredTable, start);
        if (s_sub.journal >= 0 && write(s_sub.journal, head.data(), head.size()) != (ssize_t)head.size()) {
            fprintf(stderr, "vornc: the journal could not be written\n");
        }
        fprintf(stderr, "vornc: subscribed to table %s of database %d on node %u from version %llu\n",
                answeredTable.c_str(), answerDb, node, (unsigned long long)start);
    } else {
        fprintf(stderr, "vornc: resubscribed to table %s of database %d on node %u from version %llu\n",
                s_sub.table.c_str(), s_sub.dbId, node, (unsigned long long)s_sub.state.have());
    }
    return 0;
}

// Joins a session on node. A session an earlier process of this node and
// sid left there is reset by the first join (answered reset): the next
// join takes the session at once.
bool joinSession(u16 node, u16 cliEpoch, u32 timeout, VornSessionAck *ack)
{
    VornSessionMsg join{cliEpoch, 0, VORN_SESSION_JOIN, 0};
    for (int tries = 0; tries < 2; tries++) {
        *ack = VornSessionAck{};
        if (Client::session(node, join, timeout, ack) != 0 || ack->status != VORN_SESSION_RESET) {
            break;
        }
    }
    return ack->status == VORN_SESSION_JOINED;
}

bool done(u64 count, std::chrono::steady_clock::time_point end)
{
    std::lock_guard<std::mutex> lock(s_sub.mu);
    return s_stop || s_sub.invalid || (count != 0 && s_sub.shown >= count) || std::chrono::steady_clock::now() >= end;
}

int cmdSubscribe(CommandArgs &a)
{
    std::vector<std::string> &args = a.args;
    std::string journalPath;
    (void)takeText(args, "--journal", &journalPath);
    unsigned long long count = 0;
    unsigned long long seconds = 0;
    takeOption(args, "--count", 1, UINT32_MAX, &count);
    takeOption(args, "--seconds", 1, UINT32_MAX, &seconds);
    if (args.size() != 2) {
        fprintf(stderr, "vornc: subscribe needs a database (name or id) and a table\n");
        return EXIT_FAILED;
    }
    Target t;
    t.table = args[1];
    s_sub.table = t.table;
    char *end = nullptr;
    long id = strtol(args[0].c_str(), &end, 10);
    if (!args[0].empty() && *end == '\0') {
        t.dbId = (s32)id;
    } else {
        t.dbName = args[0];
    }
    if (!journalPath.empty()) {
        s32 dbId = 0;
        u64 have = 0;
        if (readJournal(journalPath, t.table, &dbId, &have) == 0) {
            s_sub.dbId = dbId;
            s_sub.state = SubscriptionState(have);
            s_sub.registered = true;
        }
        s_sub.journal = open(journalPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (s_sub.journal < 0) {
            fprintf(stderr, "vornc: cannot open the journal %s: %s\n", journalPath.c_str(), strerror(errno));
            return EXIT_FAILED;
        }
    }
    // The first node asked (messaging starts with it), before publications
    // can be taken.
    u16 node = a.node();
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    if (registerRPMHandleFuncByPID(VORN_CLIENT_PID, onClientMessage) != 0) {
        fprintf(stderr, "vornc: cannot take publications (module %u)\n", VORN_CLIENT_PID);
        return EXIT_FAILED;
    }
    auto stopAt = seconds == 0 ? std::chrono::steady_clock::time_point::max()
                               : std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    const u16 cliEpoch = (u16)((getpid() & 0x7FFF) + 1);
    int rc = EXIT_ANSWERED;
    bool search = false;
    // The first registration is asked even when the deadline has passed
    // meanwhile (finding the master took that long): its answer, a refusal
    // too, is always said.
    bool asked = false;
    bool subscribed = false;
    while (!asked || !done(count, stopAt)) {
        asked = true;
        if (search) {
            MasterSearch found;
            if (findMaster(a.timeout, &found) != 0) {
                sleep(1);
                continue;
            }
            node = (u16)found.master;
            fprintf(stderr, "vornc: node %u answers as master\n", node);
        }
        search = true;
        VornSessionAck ack{};
        if (!joinSession(node, cliEpoch, a.timeout, &ack)) {
            sleep(1);
            continue;
        }
        bool retry = true;
        rc = subscribeOn(node, t, ack.sessionEpoch, a.timeout, &retry);
        subscribed = subscribed || rc == 0;
        if (rc != 0) {
            if (!retry) {
                break;
            }
            sleep(1);
            continue;
        }
        // Keep the session while the publications come; a master that stops
        // answering, or resets the session, is searched for again.
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(s_sub.mu);
                s_sub.cv.wait_for(lock, std::chrono::seconds(1));
            }
            if (done(count, stopAt)) {
                break;
            }
            VornSessionMsg keep{cliEpoch, 1, VORN_SESSION_KEEP, ack.sessionEpoch};
            VornSessionAck kept{};
            if (Client::session(node, keep, a.timeout, &kept) != 0 || kept.status == VORN_SESSION_RESET) {
                fprintf(stderr, "vornc: node %u no longer keeps the session; looking for the master\n", node);
                break;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(s_sub.mu);
        if (s_sub.invalid) {
            rc = EXIT_FAILED;
        }
    }
    if (!subscribed && rc == EXIT_ANSWERED) {
        // Ended before any registration was answered: no session could be
        // joined in time.
        fprintf(stderr, "vornc: nothing was subscribed: node %u did not take a session in time\n", node);
        rc = EXIT_NO_ANSWER;
    }
    (void)unRegisterRPMHandleFuncByPID(VORN_CLIENT_PID);
    if (s_sub.journal >= 0) {
        close(s_sub.journal);
    }
    return rc;
}

const CommandRows s_rows = {
    {"subscribe",
     "subscribe DB TABLE [--journal FILE] [--count N] [--seconds S]\n"
     "                           print every change of the table as it is applied, in version\n"
     "                           order (DB: name or id); follows the master across a failover;\n"
     "                           --journal resumes from the last version written there",
     cmdSubscribe, false, true},
};

}  // namespace
}  // namespace vornc
