#include "bench/cluster/vorn_side.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_db.h"
#include "tools/vornc/vornc_master.h"

namespace clusterbench {
namespace {

int runQuiet(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    // Only async-signal-safe calls in the child: the client library's
    // threads may hold locks at the fork.
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        if (devnull >= 0) {
            dup2(devnull, STDOUT_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (devnull >= 0) {
        close(devnull);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) < 0) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr u32 kTimeoutSec = 10;

}  // namespace

VornCluster::~VornCluster() { stop(); }

int VornCluster::start(const std::string &launcher, const std::string &server, const std::string &dir,
                       std::string *err)
{
    launcher_ = launcher;
    dir_ = dir;
    if (runQuiet({launcher, "--dir", dir, "up", "3", "--timeout", "120", "--program", server}) != 0) {
        *err = "the cluster did not come up (see " + dir + "/launcher.log)";
        return -1;
    }
    up_ = true;
    setenv("VORN_NODE_CONF", (dir + "/node0/vorn-node.conf").c_str(), 1);
    if (vornc::Client::start(-1, err) != 0) {
        return -1;
    }
    // The launcher returns once the monitor counts a master as serving; its
    // answers may lag a moment behind.
    vornc::MasterSearch search;
    for (int i = 0; i < 30 && vornc::findMaster(kTimeoutSec, &search) != 0; i++) {
        sleep(1);
    }
    if (search.master < 0) {
        *err = vornc::describeSearch(search);
        return -1;
    }
    master_ = (u16)search.master;
    return 0;
}

void VornCluster::stop()
{
    if (up_) {
        vornc::Client::stop();
        (void)runQuiet({launcher_, "--dir", dir_, "down"});
        up_ = false;
    }
}

s32 VornCluster::createDatabase(const std::string &name, const std::string &table, std::string *err)
{
    vornc::Reply reply;
    ARCHIVE_OBJ_S *create = createDbDesArch(name.c_str(), "cfg_database", 0, nullptr, 0, nullptr, 0);
    s32 ret = vornc::Client::callArchive(master_, VORN_OP_CREATE_DB, create, kTimeoutSec, &reply);
    freeArchiveObj(create);
    if (ret != 0 || vornc::describeAnswer(reply) != "ok") {
        *err = "createdb " + name + ": " + (ret != 0 ? std::string("no answer") : vornc::describeAnswer(reply));
        return -1;
    }
    ARCHIVE_OBJ_S *open = openDbDesArch(name.c_str());
    ret = vornc::Client::callArchive(master_, VORN_OP_OPEN_DB, open, kTimeoutSec, &reply);
    freeArchiveObj(open);
    s32 dbId = -1;
    ARCHIVE_OBJ_S *a = ret == 0 ? deserArchiveObj(reply.payload.data(), (u32)reply.payload.size()) : nullptr;
    u64 opcode = 0;
    if (a == nullptr || IArchiveStartObjOper(a, &opcode) != 0 || opcode != VORN_OP_OPEN_DB ||
        IArchiveDBIdDes(a, &dbId) != 0) {
        dbId = -1;
    }
    freeArchiveObj(a);
    if (dbId < 0) {
        *err = "open " + name + ": " + (ret != 0 ? std::string("no answer") : vornc::describeAnswer(reply));
        return -1;
    }
    ARCHIVE_OBJ_S *t = vornc::buildSetRequest(dbId, {{VORN_OP_CREATE_TABLE, table, "", "", ""}});
    ret = vornc::Client::callArchive(master_, VORN_OP_SET, t, kTimeoutSec, &reply);
    freeArchiveObj(t);
    // A table the database type describes is there already (key exists).
    bool there = ret == 0 && vornc::describeAnswer(reply).find("VORN_ERR_KEY_EXIST") != std::string::npos;
    if (!there && (ret != 0 || vornc::describeAnswer(reply) != "ok")) {
        *err = "createtable " + table + ": " + (ret != 0 ? std::string("no answer") : vornc::describeAnswer(reply));
        return -1;
    }
    return dbId;
}

bool VornCluster::write(s32 dbId, const std::string &table, const std::string &key, const std::string &value)
{
    ARCHIVE_OBJ_S *a = vornc::buildSetRequest(dbId, {{VORN_OP_INSERT, table, key, "value", value}});
    vornc::Reply reply;
    s32 ret = vornc::Client::callArchive(master_, VORN_OP_SET, a, kTimeoutSec, &reply);
    freeArchiveObj(a);
    return ret == 0 && vornc::describeAnswer(reply) == "ok";
}

bool VornCluster::read(s32 dbId, const std::string &table, const std::string &keyColumn, const std::string &key)
{
    vornc::ScanRequest scan;
    scan.dbId = dbId;
    scan.table = table;
    scan.conditions.push_back({keyColumn, 2, key});
    scan.limit = 1;
    ARCHIVE_OBJ_S *a = vornc::buildScanRequest(scan);
    vornc::Reply reply;
    s32 ret = vornc::Client::callArchive(master_, VORN_OP_SCAN, a, kTimeoutSec, &reply);
    freeArchiveObj(a);
    std::string rows;
    return ret == 0 && reply.opcode != VORN_OP_ERROR && vornc::formatScanResult(reply, &rows) == 0;
}

bool VornCluster::status()
{
    u16 state = 0;
    return vornc::Client::queryStatus(master_, kTimeoutSec, &state) == 0 && state == 3;
}

}  // namespace clusterbench
