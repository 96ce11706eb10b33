/*
 * Checks the init table and the start-up around it: row order, undo after a failure, the states
 * passed through, the single-instance lock and the directories. Table tests run recording copies
 * of the installed table inside the test process. Whole start-ups run in a forked child, which
 * reports its state through one pipe and, if it started, stays alive on a second pipe until the
 * parent closes it. Each child works under its own or a deliberately shared root directory, which
 * decides whether two of them compete for the same lock.
 */
#include "server/core/serv_init.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "server/core/core_test_support.h"
#include "server/core/flow_test_support.h"
#include "server/core/subsys_test_support.h"
#include "server/core/serv_init_seam.h"
#include "server/core/serv_state.h"
#include "server/core/vorn_file_util.h"
#include "server/main/vorn_compose.h"


// The real init and flow tables, as vorn_server registers them.
static const bool s_tablesRegistered = (registerVornServTables(), true);
namespace {
namespace fs = std::filesystem;

// Written out here so that a row moved, added or renamed in the installed table shows up as a
// mismatch at its index.
const char *const kInitRowNames[VORN_INIT_FLOW_STEP_NUM] = {
    "init vorn log", "init serv exception handle", "init serv thread check", "init debugFrame",
    "init stateMachine", "init server feature", "init serv state", "init check", "init serv msg", "init paxos",
    "init resoult handle", "init db processor", "init inst manager", "init sqlite", "init plov", "init session",
    "init publish", "init upgrade", "init monitor adaptor", "init serv manager msg", "init log manager",
    "init db manager", "init snap manager", "init device partition", "init vorn dir", "init vorn backup",
    "init virManager", "init start work print", "init reg sys event", "init req ctrl", "init trace point",
    "init schema manager"};
// Rows whose fini is none.
const std::set<int> kInitNoFini = {4, 8, 13, 19};

TEST(ServInitTest, TableHasEveryRowInOrder)
{
    for (u32 i = 0; i < VORN_INIT_FLOW_STEP_NUM; i++) {
        EXPECT_STREQ(g_vornServInitFiniFlowable[i].name, kInitRowNames[i]) << "row " << i;
        if (kInitNoFini.count((int)i) != 0) {
            EXPECT_EQ(g_vornServInitFiniFlowable[i].undoFunc, nullptr) << "row " << i;
        }
    }
}

TEST(ServInitTest, FailureAtEveryRowUndoesEarlierRowsInReverse)
{
    auto table = flow_test::recordingTable(g_vornServInitFiniFlowable, VORN_INIT_FLOW_STEP_NUM, kInitNoFini);
    for (int fail = 0; fail < (int)VORN_INIT_FLOW_STEP_NUM; fail++) {
        flow_test::reset(fail);
        EXPECT_EQ(runVornServInitTable(table.data(), VORN_INIT_FLOW_STEP_NUM), -1);
        std::vector<std::string> expected;
        for (int i = 0; i <= fail; i++) {
            expected.push_back("do " + std::to_string(i));
        }
        // Failing at row 5 expects undo 3, 2, 1, 0: row 4 is listed without a fini and row 5
        // itself is not undone.
        for (int i = fail - 1; i >= 0; i--) {
            if (kInitNoFini.count(i) == 0) {
                expected.push_back("undo " + std::to_string(i));
            }
        }
        EXPECT_EQ(flow_test::calls(), expected) << "failing row " << fail;
    }
}

TEST(ServInitTest, RowWithoutInitIsPassedWithItsLogLine)
{
    core_test::LogWatch log;
    // A copy of the first three rows, so clearing the init function of row 1 leaves the installed
    // table as it is.
    auto table = flow_test::recordingTable(g_vornServInitFiniFlowable, 3, {});
    table[1].doFunc = nullptr;
    flow_test::reset();
    EXPECT_EQ(runVornServInitTable(table.data(), 3), 0);
    EXPECT_EQ(flow_test::calls(), (std::vector<std::string>{"do 0", "do 2"}));
    EXPECT_TRUE(log.has("VORN_START_STOP:vorn server init flow step 1(init serv exception handle) is NULL, pass it."));
    EXPECT_TRUE(log.has("VORN_START_STOP:vorn server init flow step 2(init serv thread check) exec success."));
}

TEST(ServInitTest, SuccessfulTableLeavesReadyStandby)
{
    auto table = flow_test::recordingTable(g_vornServInitFiniFlowable, VORN_INIT_FLOW_STEP_NUM, kInitNoFini);
    flow_test::reset();
    setVornServInitTableForTest(table.data(), VORN_INIT_FLOW_STEP_NUM);
    EXPECT_EQ(initServProcess(), 0);
    // The seam keeps a pointer into the local table, so the real one has to be back before this
    // test returns.
    setVornServInitTableForTest(nullptr, 0);
    EXPECT_EQ(getVornServState(), VORN_READY_STATE);
    EXPECT_EQ(getVornServRole(), VORN_STANDBY_ROLE);
    EXPECT_EQ(flow_test::calls().size(), VORN_INIT_FLOW_STEP_NUM);
}

namespace leftover {
// Each entry carries the server state at the moment of the call, which shows both the order of the
// calls and when the state changed.
std::vector<std::string> order;
s32 unmountFails()
{
    order.push_back("unmount state " + std::to_string(getVornServState()));
    return -1;
}
s32 rowSeesState()
{
    order.push_back("row state " + std::to_string(getVornServState()));
    return 0;
}
}  // namespace leftover

TEST(ServInitTest, RunnerUnmountsLeftoverPartitionFirstAndIgnoresItsResult)
{
    core_test::storage().stopVornDevicePartition = leftover::unmountFails;
    leftover::order.clear();
    ServFlowStep table[2] = {{leftover::rowSeesState, nullptr, "first"}, {leftover::rowSeesState, nullptr, "second"}};
    // Starts from 0, so the state 1 seen by the unmount must have been set by initVornServ before
    // it.
    setVornServState(0);
    setVornServInitTableForTest(table, 2);
    EXPECT_EQ(initVornServ(), 0);
    setVornServInitTableForTest(nullptr, 0);
    core_test::resetSubsysTables();
    // The rows run in state 1; the table ends in state 2.
    EXPECT_EQ(leftover::order, (std::vector<std::string>{"unmount state 1", "row state 1", "row state 1"}));
    EXPECT_EQ(getVornServState(), VORN_READY_STATE);
}

// What a start-up in a child process reported: its state after the start-up
// and whether it logged that another server holds the lock.
struct ChildReport {
    int state = -1;
    int sawRunning = 0;
};

// A start-up in a child process (it sets process limits and takes the
// process-wide lock). A child that started keeps its lock, as a running server
// does, until release() lets it end.
class StartUpChild {
public:
    // Returns only after the child has reported, so a caller can rely on the child's start-up
    // being over and, if it succeeded, its lock being held. A failRow of -1 lets each row succeed.
    StartUpChild(const std::string &root, int failRow)
    {
        int report[2];
        int release[2];
        if (pipe(report) != 0 || pipe(release) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            close(release[1]);
            core_test::LogWatch log;
            setVornSeamPathRoot(root.c_str());
            setVornServState(0);
            // Static, since the seam goes on pointing at the rows after this statement and the
            // child leaves without returning from the constructor.
            static std::vector<ServFlowStep> table =
                flow_test::recordingTable(g_vornServInitFiniFlowable, VORN_INIT_FLOW_STEP_NUM, kInitNoFini);
            flow_test::reset(failRow);
            setVornServInitTableForTest(table.data(), VORN_INIT_FLOW_STEP_NUM);
            int ret = vornServStartUp();
            ChildReport out;
            out.state = getVornServState();
            out.sawRunning = log.has("VORN server is runing, not need to start again.") ? 1 : 0;
            ssize_t n = write(report[1], &out, sizeof(out));
            (void)n;
            // Only a started child waits. No byte is ever sent: the read returns when the parent
            // closes the other end of the pipe.
            if (ret == 0) {
                char byte = 0;
                n = read(release[0], &byte, 1);
            }
            // _exit leaves out the exit handlers and the remaining tests, which belong to the
            // parent.
            _exit(ret == 0 ? 0 : 255);
        }
        // The parent must give up its own write end, or the read below would never end if the
        // child died without a report.
        close(report[1]);
        close(release[0]);
        releaseFd_ = release[1];
        if (read(report[0], &report_, sizeof(report_)) != (ssize_t)sizeof(report_)) {
            // A short read leaves no usable report, so the defaults come back and state -1 stands
            // for no answer.
            report_ = ChildReport {};
        }
        close(report[0]);
    }
    ~StartUpChild()
    {
        // Ends and reaps a child whose test did not call waitExit, for example after a failed
        // assertion.
        if (pid_ > 0 && status_ == -2) {
            (void)waitExit();
        }
    }
    // A copy would close the same descriptor and wait for the same child a second time.
    StartUpChild(const StartUpChild &) = delete;
    StartUpChild &operator=(const StartUpChild &) = delete;

    pid_t pid() const { return pid_; }
    const ChildReport &report() const { return report_; }
    // Lets the child end and returns its exit status.
    int waitExit()
    {
        if (releaseFd_ >= 0) {
            close(releaseFd_);
            releaseFd_ = -1;
        }
        if (pid_ <= 0) {
            return -1;
        }
        // -2 means not yet waited for. A child can be reaped only once, so the result is kept and
        // later calls return it; -1 stands for an end by signal.
        if (status_ == -2) {
            int status = 0;
            waitpid(pid_, &status, 0);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int releaseFd_ = -1;
    int status_ = -2;
    ChildReport report_;
};

TEST(ServInitTest, FailedInitTableEndsInStateFourAndStatus255)
{
    for (int row = 0; row < (int)VORN_INIT_FLOW_STEP_NUM; row++) {
        // A new root for each row gives each child its own lock file.
        core_test::RootDir root;
        StartUpChild child(root.path(), row);
        EXPECT_EQ(child.waitExit(), 255) << "failing row " << row;
        EXPECT_EQ(child.report().state, VORN_ABNORMAL_STATE) << "failing row " << row;
        // The lock file is made before the table runs and stays after the exit; the lock itself
        // goes with the process.
        EXPECT_TRUE(fs::exists(root.at(VORN_LOCK_FILE)));
    }
}

TEST(ServInitTest, SecondServerFindsTheLockAndLeavesTheFirstAlone)
{
    core_test::RootDir root;
    StartUpChild first(root.path(), -1);
    ASSERT_EQ(first.report().state, VORN_READY_STATE);
    EXPECT_EQ(first.report().sawRunning, 0);
    StartUpChild second(root.path(), -1);
    // The second child inherited the parent's end of the first one's release pipe, so it has to be
    // gone before closing that end can let the first child finish.
    EXPECT_EQ(second.waitExit(), 255);
    EXPECT_EQ(second.report().sawRunning, 1);
    // The second one stopped before the init table: its state never moved.
    EXPECT_EQ(second.report().state, 0);
    // The first is still running and holding the lock.
    EXPECT_EQ(kill(first.pid(), 0), 0);
    // The test process tries the lock itself and is refused, which shows that the first child
    // still holds it.
    EXPECT_TRUE(isVornRunning(root.at(VORN_LOCK_FILE).c_str()));
    EXPECT_EQ(first.waitExit(), 0);
}

TEST(ServInitTest, UnopenableLockFileCountsAsRunning)
{
    core_test::RootDir root;
    core_test::LogWatch log;
    // A directory cannot be opened for writing, so the open fails and the answer is that a server
    // is running.
    std::string dir = root.at("/lockdir");
    fs::create_directory(dir);
    EXPECT_TRUE(isVornRunning(dir.c_str()));
    EXPECT_TRUE(log.has("VORN server open file fail, filename="));
    // A null path is answered with false before any file is touched.
    EXPECT_FALSE(isVornRunning(nullptr));
}

TEST(ServInitTest, DirectoryRowMakesStoreAndCacheAndFiniRemovesCache)
{
    core_test::RootDir root;
    ASSERT_EQ(initVornServDir(), 0);
    EXPECT_TRUE(fs::is_directory(root.at(VORN_STORE_DIR)));
    EXPECT_TRUE(fs::is_directory(root.at(VORN_CACHE_DIR)));
    EXPECT_EQ(fs::status(root.at(VORN_ROOT_DIR)).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_all);
    // Puts a file in the cache, so the fini has to remove a directory that is not empty.
    std::ofstream(root.at(VORN_CACHE_DIR) + "/f") << "x";
    EXPECT_EQ(exitVornServDir(), 0);
    EXPECT_FALSE(fs::exists(root.at(VORN_CACHE_DIR)));
    EXPECT_TRUE(fs::is_directory(root.at(VORN_STORE_DIR)));
}

}  // namespace
