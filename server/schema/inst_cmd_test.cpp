// Instance commands over a real transport: the option tables, the answer
// with this node's id and the real result, and the restart that is queued
// again three times before the server leaves service.
#include "server/schema/inst_cmd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "outside/nodefabric/rpm.h"
#include "server/core/serv_msg_test_support.h"
#include "server/schema/manage_test_support.h"
#include "server/schema/import_task.h"
#include "server/schema/inst_cmd_guard.h"
#include "server/proto/vorn_clock.h"
#include "server/core/serv_state.h"
#include "server/core/subsys_test_support.h"
#include "server/proto/arch_ack.h"
#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "server/proto/clock_test_support.h"

using namespace msg_test;
using manage_test::ImportAck;
using manage_test::readImportAck;

namespace {

using Handler = s32 (*)(void *, u32);
Handler s_handler = nullptr;

void toHandler(void *msg)
{
    RPM_INFO_S info {};
    ASSERT_EQ(getRpmInfo(msg, &info), 0);
    (void)s_handler(msg, info.rpmLen);
}

struct Requeued {
    void *msg;
    u32 length;
};
std::vector<Requeued> s_requeued;
s32 keepRequeue(void *msg, u32 length)
{
    s_requeued.push_back({msg, length});
    return 0;
}
std::vector<u32> s_slept;
void noSleep(u32 ms) { s_slept.push_back(ms); }


class InstCmd : public ServerClientFixture {
protected:
    void SetUp() override
    {
        ServerClientFixture::SetUp();
        core_test::resetSubsysTables();
        resetInstCmdRetryCount();
        s_requeued.clear();
        s_slept.clear();
        useTestClock(nullptr, noSleep);
        setInstCmdRequeueForTest(keepRequeue);
        setVornServState(VORN_NORMAL_STATE);
        start(toHandler, senderSid());
    }
    // The master's server sends these commands; a client may too.
    virtual u16 senderSid() const { return VORN_SERVER_SID; }
    void TearDown() override
    {
        setVornServRole(0);
        useRealClock();
        setInstCmdRequeueForTest(nullptr);
        ServerClientFixture::TearDown();
        core_test::resetSubsysTables();
    }
    ImportAck command(Handler handler, u64 opcode, const char *name, u32 option)
    {
        s_handler = handler;
        AnswerLog::instance().clear();
        ARCHIVE_OBJ_S *a = createProcInstanceArch(name, option, opcode);
        EXPECT_NE(a, nullptr);
        requestArchive(opcode, a);
        freeArchiveObj(a);
        Answer ans = one();
        EXPECT_EQ(ans.result, 0);
        return readImportAck(ans);
    }
};

TEST_F(InstCmd, EachCommandAnswersItsOpcodeThisNodeAndItsResult)
{
    struct Case {
        Handler handler;
        u64 opcode;
        const char *name;
        u32 option;
        s32 result;
    };
    const Case cases[] = {
        // Option 1 (every instance) of stop, start and restart is not carried
        // out: it is refused, never answered as done.
        {procVornStopInstanceReq, VORN_OP_STOP_INSTANCE, "VORN_DB_DEFAULT_NAME", 1, VORN_ERR_REQ_REFUSED},
        {procVornStartInstanceReq, VORN_OP_START_INSTANCE, "VORN_DB_DEFAULT_NAME", 1, VORN_ERR_REQ_REFUSED},
        {procVornReStartInstanceReq, VORN_OP_RESTART_INSTANCE, "VORN_DB_DEFAULT_NAME", 1, VORN_ERR_REQ_REFUSED},
        // Option 0 of the dirty flag does nothing.
        {procImportWriteDirtyFlagReq, VORN_OP_WRITE_DIRTY_FLAG, "db1", 0, 0},
        // A database this server does not know is a failure, not a success.
        {procVornStopInstanceReq, VORN_OP_STOP_INSTANCE, "nosuch.db", 0, VORN_ERR},
        {procVornStartInstanceReq, VORN_OP_START_INSTANCE, "nosuch.db", 0, VORN_ERR},
        // An option of 2 or more is refused.
        {procVornStopInstanceReq, VORN_OP_STOP_INSTANCE, "db1", 2, VORN_ERR_REQ_REFUSED},
        {procVornStartInstanceReq, VORN_OP_START_INSTANCE, "db1", 7, VORN_ERR_REQ_REFUSED},
        {procImportWriteDirtyFlagReq, VORN_OP_WRITE_DIRTY_FLAG, "db1", 2, VORN_ERR_REQ_REFUSED},
    };
    for (const Case &c : cases) {
        ImportAck ack = command(c.handler, c.opcode, c.name, c.option);
        EXPECT_EQ(ack.opcode, c.opcode) << c.name << " " << c.option;
        EXPECT_EQ(ack.node, 0) << c.name << " " << c.option;
        EXPECT_EQ(ack.result, c.result) << c.name << " " << c.option;
    }
}

// A restart the master's server orders that keeps failing is queued again
// thrice, then answered as failed. On a node that is not the master a copy
// that cannot be served would hold the master's writes: that node leaves
// service and is copied again. The master's failure fails what ordered it
// (an import or a restore) and nothing more: it serves on.
TEST_F(InstCmd, ARestartThatKeepsFailingIsQueuedAgainThriceThenOnlyANodeNotTheMasterLeavesService)
{
    struct Case {
        u32 role;
        u16 stateAfter;
    };
    for (const Case &c : {Case {VORN_SLAVE_ROLE, VORN_READY_STATE}, Case {VORN_MASTER_ROLE, VORN_NORMAL_STATE}}) {
        setVornServRole(c.role);
        setVornServState(VORN_NORMAL_STATE);
        s_requeued.clear();
        s_slept.clear();
        AnswerLog::instance().clear();
        s_handler = procVornReStartInstanceReq;
        ARCHIVE_OBJ_S *a = createProcInstanceArch("nosuch.db", 0, VORN_OP_RESTART_INSTANCE);
        requestArchive(VORN_OP_RESTART_INSTANCE, a);
        freeArchiveObj(a);
        // The first attempt ran on receipt; each failed one is queued again
        // with the same message, one second later, and not answered.
        for (int attempt = 1; attempt <= 3; attempt++) {
            for (int i = 0; i < 500 && s_requeued.size() < (size_t)attempt; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_EQ(s_requeued.size(), (size_t)attempt) << c.role;
            EXPECT_EQ(instCmdRetryCount(), attempt) << c.role;
            EXPECT_EQ(getVornServState(), VORN_NORMAL_STATE) << c.role;
            Requeued again = s_requeued.back();
            // The third retry is the last: it answers the failure.
            EXPECT_EQ(procVornReStartInstanceReq(again.msg, again.length), attempt < 3 ? 0 : VORN_ERR) << c.role;
        }
        Answer ans = one();
        ASSERT_EQ(ans.result, 0);
        ImportAck ack = readImportAck(ans);
        EXPECT_EQ(ack.opcode, VORN_OP_RESTART_INSTANCE);
        EXPECT_EQ(ack.result, VORN_ERR) << c.role;
        EXPECT_EQ(s_requeued.size(), 3u);
        EXPECT_EQ(s_slept, (std::vector<u32> {1000, 1000, 1000}));
        EXPECT_EQ(instCmdRetryCount(), 0);
        EXPECT_EQ(getVornServState(), c.stateAfter) << c.role;
    }
}

class InstCmdFromClient : public InstCmd {
protected:
    void SetUp() override
    {
        InstCmd::SetUp();
        setVornServRole(VORN_MASTER_ROLE);
    }
    u16 senderSid() const override { return 150; }
};

// Elsewhere than on the master a database's copy is a member of its
// consensus: a client's stop or restart there is refused as not the master,
// before anything is touched; a start (which takes nothing down) is carried
// out as on the master.
TEST_F(InstCmdFromClient, AStopOrRestartOnANodeThatIsNotTheMasterIsRefused)
{
    struct Case {
        u32 role;
        Handler handler;
        u64 opcode;
        s32 result;
    };
    const Case cases[] = {
        {VORN_SLAVE_ROLE, procVornStopInstanceReq, VORN_OP_STOP_INSTANCE, VORN_ERR_NOT_MASTER},
        {VORN_SLAVE_ROLE, procVornReStartInstanceReq, VORN_OP_RESTART_INSTANCE, VORN_ERR_NOT_MASTER},
        {VORN_STANDBY_ROLE, procVornStopInstanceReq, VORN_OP_STOP_INSTANCE, VORN_ERR_NOT_MASTER},
        {VORN_STANDBY_ROLE, procVornReStartInstanceReq, VORN_OP_RESTART_INSTANCE, VORN_ERR_NOT_MASTER},
        // Not the master's rule: an unknown database fails as such.
        {VORN_SLAVE_ROLE, procVornStartInstanceReq, VORN_OP_START_INSTANCE, VORN_ERR},
        {VORN_MASTER_ROLE, procVornStopInstanceReq, VORN_OP_STOP_INSTANCE, VORN_ERR},
    };
    for (const Case &c : cases) {
        setVornServRole(c.role);
        ImportAck ack = command(c.handler, c.opcode, "db1", 0);
        EXPECT_EQ(ack.opcode, c.opcode) << c.role;
        EXPECT_EQ(ack.result, c.result) << c.role << " " << c.opcode;
    }
    EXPECT_TRUE(s_requeued.empty());
    EXPECT_EQ(getVornServState(), VORN_NORMAL_STATE);
}

// While an import holds a database (from the stop it ordered until its
// restart), a client's stop, start and restart of it are answered busy; the
// server's own command is not held off by its hold, and once the hold ends
// the client's command runs (here failing as the name is unknown).
TEST_F(InstCmdFromClient, ACommandOnADatabaseAnImportHoldsIsAnsweredBusy)
{
    instCmdGuard().holdForServer("db1", vornMonoMs());
    for (Handler handler : {procVornStopInstanceReq, procVornStartInstanceReq, procVornReStartInstanceReq}) {
        const u64 opcode = handler == procVornStopInstanceReq    ? VORN_OP_STOP_INSTANCE
                           : handler == procVornStartInstanceReq ? VORN_OP_START_INSTANCE
                                                                 : VORN_OP_RESTART_INSTANCE;
        EXPECT_EQ(command(handler, opcode, "db1", 0).result, VORN_ERR_DB_BUSY) << opcode;
        EXPECT_EQ(command(handler, opcode, "db2", 0).result, VORN_ERR) << opcode;
    }
    instCmdGuard().endServerHold("db1");
    EXPECT_EQ(command(procVornStartInstanceReq, VORN_OP_START_INSTANCE, "db1", 0).result, VORN_ERR);
    EXPECT_TRUE(s_requeued.empty());
}

// While this node's import or restore task runs (from before its records
// name the new copies until its end), a client's command on any database is
// answered busy: it could serve a copy the import placed on this node alone.
TEST_F(InstCmdFromClient, ACommandWhileAnImportTaskRunsIsAnsweredBusy)
{
    ASSERT_TRUE(tryTakeImportSlot());
    EXPECT_EQ(command(procVornReStartInstanceReq, VORN_OP_RESTART_INSTANCE, "db1", 0).result,
              VORN_ERR_DB_BUSY);
    EXPECT_EQ(command(procVornStartInstanceReq, VORN_OP_START_INSTANCE, "db2", 0).result, VORN_ERR_DB_BUSY);
    releaseImportSlot();
    EXPECT_EQ(command(procVornStartInstanceReq, VORN_OP_START_INSTANCE, "db2", 0).result, VORN_ERR);
}

// While one command runs on a database (here: its slot taken as a running
// stop takes it), a client's second command on it is answered busy at once
// instead of starting or stopping the same instance beside the first; the
// slot is free again after every command, whatever it answered.
TEST_F(InstCmdFromClient, ASecondCommandOnADatabaseIsAnsweredBusyWhileOneRuns)
{
    ASSERT_EQ(instCmdGuard().takeForClient("db1", vornMonoMs()), 0);
    EXPECT_EQ(command(procVornStopInstanceReq, VORN_OP_STOP_INSTANCE, "db1", 0).result, VORN_ERR_DB_BUSY);
    EXPECT_EQ(command(procVornReStartInstanceReq, VORN_OP_RESTART_INSTANCE, "db1", 0).result, VORN_ERR_DB_BUSY);
    instCmdGuard().release("db1");
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(command(procVornStartInstanceReq, VORN_OP_START_INSTANCE, "db1", 0).result, VORN_ERR) << i;
    }
}

// Leaving service answers a restart the master orders; a client's restart
// that fails answers its failure at once and the server serves on.
TEST_F(InstCmdFromClient, AFailedRestartIsAnsweredAtOnceAndTheServerServesOn)
{
    ImportAck ack = command(procVornReStartInstanceReq, VORN_OP_RESTART_INSTANCE, "nosuch.db", 0);
    EXPECT_EQ(ack.result, VORN_ERR);
    EXPECT_TRUE(s_requeued.empty());
    EXPECT_EQ(getVornServState(), VORN_NORMAL_STATE);
}

// The databases the server keeps for itself are not a client's to stop,
// start or restart: refused with their code, the server serving on.
TEST_F(InstCmdFromClient, CommandsOnTheServersOwnDatabasesAreRefused)
{
    struct Case {
        Handler handler;
        u64 opcode;
        const char *name;
    };
    const Case cases[] = {
        {procVornStopInstanceReq, VORN_OP_STOP_INSTANCE, "vorn_metadata.db"},
        {procVornStartInstanceReq, VORN_OP_START_INSTANCE, "vorn_metadata.db"},
        {procVornReStartInstanceReq, VORN_OP_RESTART_INSTANCE, "vorn_metadata.db"},
        {procVornStopInstanceReq, VORN_OP_STOP_INSTANCE, "vorn_vir_metadb"},
        {procVornReStartInstanceReq, VORN_OP_RESTART_INSTANCE, "vorn_vir_metadb"},
    };
    for (const Case &c : cases) {
        ImportAck ack = command(c.handler, c.opcode, c.name, 0);
        EXPECT_EQ(ack.opcode, c.opcode) << c.name;
        EXPECT_EQ(ack.result, VORN_ERR_REQ_REFUSED) << c.name;
    }
    EXPECT_TRUE(s_requeued.empty());
    EXPECT_EQ(getVornServState(), VORN_NORMAL_STATE);
}

// The server itself (an import) still stops and starts them: its commands
// pass the guard and fail here only because no such database is listed.
TEST_F(InstCmd, TheServersOwnCommandsOnItsDatabasesPassTheGuard)
{
    for (Handler handler : {procVornStopInstanceReq, procVornStartInstanceReq}) {
        const u64 opcode = handler == procVornStopInstanceReq ? VORN_OP_STOP_INSTANCE : VORN_OP_START_INSTANCE;
        ImportAck ack = command(handler, opcode, "vorn_metadata.db", 0);
        EXPECT_EQ(ack.result, VORN_ERR);
    }
}

// A restart command that cannot be carried out as written is refused at
// once: retrying cannot mend it, and giving up on it must not take the
// server out of service (a client can send one).
TEST_F(InstCmd, ARestartThatCannotBeReadIsRefusedAtOnceAndTheServerServesOn)
{
    ImportAck ack = command(procVornReStartInstanceReq, VORN_OP_RESTART_INSTANCE, "db1", 9);
    EXPECT_EQ(ack.opcode, VORN_OP_RESTART_INSTANCE);
    EXPECT_EQ(ack.result, VORN_ERR_REQ_REFUSED);
    EXPECT_TRUE(s_requeued.empty());
    EXPECT_EQ(instCmdRetryCount(), 0);
    EXPECT_EQ(getVornServState(), VORN_NORMAL_STATE);
}

}  // namespace
