// This node's server as the virtual-database layer meets it in tests: every
// request it sends is decoded and kept until the test answers it (with a
// code, or with no answer in time), and every answer to a client is
// recorded.
#ifndef VORN_SERVER_VIRTUAL_VIR_FAKE_SERVER_H
#define VORN_SERVER_VIRTUAL_VIR_FAKE_SERVER_H

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "outside/nodefabric/rpm.h"
#include "server/proto/arch_ack.h"
#include "server/proto/clock_test_support.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_pubsub.h"
#include "server/proto/arch_set_op.h"
#include "server/proto/vorn_msg_code.h"
#include "server/virtual/vir_seam.h"
#include "server/virtual/vir_test_support.h"

namespace virtest {

// One row or table operation of a request. The names are held as strings because the archive they
// were read from is freed before send() returns.
struct SentOp {
    u64 opcode;
    std::string table, key, column, schema;
    s64 number = 0;  // the value of an integer cell
};

// What a request held, with the callback and private pointer needed to answer it later. A part the
// request did not carry keeps its default, so a dbId of 0 can mean that no id was set.
struct SentRequest {
    u64 opcode = 0;
    s32 dbId = 0;
    // The raw bytes of the id structure, not text, fit for comparing two requests.
    std::string seriId;
    std::string dbName;  // create-database requests
    std::vector<SentOp> ops;
    VornAckCallback callback = nullptr;
    void *priv = nullptr;
};

struct ClientAnswer {
    // Lets the seam's functions write an answer as a short list of kind, code, opcode and id, and
    // leaves the table and publication names empty.
    ClientAnswer(std::string k = "", s32 c = 0, u64 o = 0, s32 d = 0) : kind(std::move(k)), code(c), opcode(o), dbId(d)
    {
    }
    std::string kind;  // "error", "ok", "result", "ack"
    s32 code = 0;
    u64 opcode = 0;
    s32 dbId = 0;  // of an open's answer, or of a registration's
    std::string table, pubName;  // of a registration's answer
};

// All state is static because the functions put into the seam carry no object with them. It is
// shared by every test in the program, so install() must clear it before each use.
class FakeServer {
public:
    // Requests still to be answered, oldest at the front. Answering one removes it here, while
    // `sent` keeps its copy as the history of the test.
    static inline std::deque<SentRequest> pending;
    static inline std::vector<SentRequest> sent;
    static inline std::vector<ClientAnswer> answers;
    // The seam reads these three at each call, so a test can change them after install() and the
    // next call sees the new value.
    static inline bool master = true;
    static inline u16 state = 3;
    static inline bool upgradeOpen = false;

    static void install()
    {
        pending.clear();
        sent.clear();
        answers.clear();
        master = true;
        state = 3;
        upgradeOpen = false;
        // Starts from the common test seam and replaces only some entries; the others keep what
        // that seam gives them.
        VirSeam seam = virtest::serverSeam();
        seam.sendToServer = send;
        // The local node is 0 in both cases. The master is 0 as well when this node is the master
        // and 1 when it is not, so the two ids agree with the returned flag.
        seam.isMaster = [](u16 *local, u16 *m) {
            *local = 0;
            *m = master ? 0 : 1;
            return master;
        };
        seam.servState = [] { return state; };
        seam.upgradeUnfinished = [](bool *u) {
            *u = upgradeOpen;
            return 0;
        };
        seam.replyError = [](void *msg, s32 code) { return record(msg, {"error", code, VORN_OP_ERROR, 0}); };
        seam.replyOk = [](void *msg) { return record(msg, {"ok", 0, 0, 0}); };
        seam.replyResult = [](s32 code, void *msg, u64 opcode) { return record(msg, {"result", code, opcode, 0}); };
        seam.postAck = [](void *msg, ARCHIVE_OBJ_S *a) {
            ClientAnswer c {"ack", 0, 0, 0};
            // Decoded from a copy, so the sender's archive is neither read from nor freed here.
            ARCHIVE_OBJ_S *copy = reread(a);
            IArchiveStartObjOper(copy, &c.opcode);
            // A registration's answer carries publication fields that must be read in this order.
            // For other opcodes a database id is tried and the result is not looked at, so an
            // answer without one is recorded all the same.
            if (c.opcode == VORN_OP_REG_SUB) {
                char *table = nullptr, *pubName = nullptr;
                u64 version = 0, second = 0;
                IArchivePubInfo(copy, &c.dbId, &table, &version, &second);
                IArchivePubNameInfo(copy, &pubName);
                c.table = table != nullptr ? table : "";
                c.pubName = pubName != nullptr ? pubName : "";
            } else {
                IArchiveDBIdDes(copy, &c.dbId);
            }
            freeArchiveObj(copy);
            return record(msg, c);
        };
        (void)setVirSeam(seam);
        // Polls do not wait.
        useTestClock(nullptr, [](u32) {});
    }
    static void uninstall()
    {
        (void)setVirSeam(virtest::serverSeam());
        useRealClock();
    }

    // Makes a message that stands for a waiting client. The answer recorded for it frees it, so a
    // test must not use it after that.
    static void *clientMsg(u64 opcode = VORN_OP_CREATE_DB)
    {
        void *msg = allocRemoteProcessMsg(8);
        setRpmOpcode(msg, opcode);
        return msg;
    }

    // Answers the oldest request: with a code, or (noAnswer) as the
    // messaging layer does when none came in time.
    static void answer(s32 code, bool noAnswer = false)
    {
        ASSERT_FALSE(pending.empty());
        SentRequest r = pending.front();
        // The request was copied out first, as the pop destroys the queued one. Popping before the
        // callback keeps anything the callback sends behind it in order.
        pending.pop_front();
        if (noAnswer) {
            r.callback(1, nullptr, r.priv);
            return;
        }
        // The ack is built under the request's own opcode. An answer that needs another opcode or
        // a body has to be handed to the callback by the test itself.
        ARCHIVE_OBJ_S *ack = createAckArchive(code, r.opcode);
        ARCHIVE_OBJ_S *copy = reread(ack);
        freeArchiveObj(ack);
        r.callback(0, copy, r.priv);
    }

    // Forgets the unanswered requests, releasing what each carried.
    static void dropPending(void (*release)(void *priv))
    {
        // No callback is called; the caller's function gets each private pointer and frees what it
        // knows to be there.
        for (const SentRequest &r : pending) {
            release(r.priv);
        }
        pending.clear();
    }

    // Writes the archive out and parses it again, which gives an object that can be read from its
    // start, as a receiver would get it. The source stays with the caller, and the result is a
    // separate object that has to be freed too.
    static ARCHIVE_OBJ_S *reread(ARCHIVE_OBJ_S *a)
    {
        u32 len = 0;
        getArchiveObjLen(a, &len);
        std::vector<u8> buf(len);
        serArchiveObj(a, buf.data(), len);
        return deserArchiveObj(buf.data(), len);
    }

private:
    // Each kind of answer ends here. Answering uses up the client's message, which is freed, so
    // one message can be answered only once.
    static s32 record(void *msg, ClientAnswer c)
    {
        answers.push_back(c);
        freeRemoteProcessMsg(msg);
        return 0;
    }

    // Returns 0 for a request accepted and never calls the callback itself; that happens when the
    // test answers. The sender therefore goes on as if the answer were still on its way.
    static s32 send(ARCHIVE_OBJ_S *archive, u64 opcode, VornAckCallback callback, void *priv, u32)
    {
        SentRequest r;
        r.opcode = opcode;
        r.callback = callback;
        r.priv = priv;
        ARCHIVE_OBJ_S *a = reread(archive);
        u32 n = 0;
        getArchiveObjOperNum(a, &n);
        for (u32 i = 0; i < n; i++) {
            u64 op = 0;
            IArchiveStartObjOper(a, &op);
            // Both opcodes must match, so the database name is taken only from a request that
            // itself creates a database.
            if (opcode == VORN_OP_CREATE_DB && op == VORN_OP_CREATE_DB) {
                char *name = nullptr, *type = nullptr;
                IArchiveCreateDBDes(a, &name, &type);
                r.dbName = name != nullptr ? name : "";
            } else if (op == VORN_OP_SET_DB_ID) {
                getSetDBIdFromArch(a, &r.dbId);
            } else if (op == VORN_OP_SET_SERI_ID) {
                VornSeriId id {};
                bool present = false;
                getSetSeriIdFromArch(a, &id, &present);
                r.seriId = std::string(reinterpret_cast<const char *>(&id), sizeof(id));
            } else if (op == VORN_OP_INSERT || op == VORN_OP_UPDATE || op == VORN_OP_DELETE ||
                       op == VORN_OP_CREATE_TABLE || op == VORN_OP_DELETE_TABLE) {
                RowOperation row {};
                getSetOpFromArch(a, &row);
                char *schema = nullptr;
                getTableSchemaFromArch(a, &schema);
                // The schema is optional. An error left by looking for one that is not there is
                // cleared, so it does not carry over to the next object.
                a->ops->clearLastError(a);
                // Only a 32-bit integer cell gives a number. A cell of another type shows 0, the
                // same as an integer cell that holds 0.
                r.ops.push_back({op, row.tableName ? row.tableName : "", row.key ? row.key : "",
                                 row.columnName ? row.columnName : "", schema ? schema : "",
                                 row.value.type == VORN_CELL_S32 ? row.value.value.s : 0});
            }
        }
        freeArchiveObj(a);
        sent.push_back(r);
        pending.push_back(r);
        return 0;
    }
};

}  // namespace virtest

#endif
