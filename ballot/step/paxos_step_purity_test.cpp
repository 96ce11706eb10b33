// The protocol files are steps: they take no lock, send nothing, arm or stop
// no timer, call no server callback and touch no mutable global. Their log
// writes go out in the output record as requests the driver makes durable;
// they read their log through the read-only view given with the step and ask
// the driver for the server's answers. This test reads
// their includes (and the headers those reach) and their text to keep it so,
// and keeps the API and the dispatch thread to the driver's record.
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const char *const kProtocolFiles[] = {
    "step/paxos_step.cpp",
    "step/paxos_leader_rounds.cpp",
    "step/paxos_acceptor_consult.cpp",
    "step/paxos_catchup.cpp",
    "step/paxos_timeout_resend.cpp",
    "step/paxos_shrink.cpp",
    "step/paxos_recovery_collect.cpp",
    "step/paxos_recovery_acceptor.cpp",
    "step/paxos_recovery_catchup.cpp",
    "step/paxos_recovery_commit.cpp",
    "step/paxos_reconf.cpp",
    "step/paxos_single_node_recovery.cpp",
    "step/paxos_leader_batch.cpp",
    "step/paxos_role_start.cpp",
    "step/paxos_step_route.cpp",
};

struct Forbidden {
    const char *text;
    const char *why;
};

// What the include rule below cannot carry. No header of the tree brings
// pthread.h to a protocol file (kUnreachable), but the standard C++ headers
// bring it with their own thread support, so a lock call is also looked for
// in the text. The callback type is the public API's (paxos.h), which the
// protocol state's header includes, and a step's output carries the callback
// of an event that waited for a reconfiguration. Kept state is a matter of
// storage, not of headers: a file-level or function-level static is seen only
// in the text. Everything else a step must not use is declared only in
// headers no protocol file reaches (kUnreachable).
const Forbidden kForbidden[] = {
    {"pthread_", "takes a lock or starts a thread"},
    {"INFORM_CALLBACK", "calls a completion callback"},
    {"static ", "keeps state between steps (a const table is written 'const')"},
};

// What a protocol file may include: the step interfaces, memory and codecs,
// and standard headers that bring no threads, clocks or I/O. Headers of the
// store, the transport, timers, queues and the worker are left out.
const char *const kAllowedIncludes[] = {
    "ballot/step/paxos_step.h",      "ballot/step/paxos_step_rounds.h", "ballot/lib/paxos_mem.h",
    "ballot/wire/paxos_serialize.h", "ballot/wire/paxos_serialize_tlv.h", "ballot/lib/paxos_reconf_mem.h",
    "ballot/step/paxos_uncommitted.h", "string.h", "stdlib.h", "stdint.h", "vector", "string", "algorithm",
};

std::string text(const std::string &name)
{
    std::ifstream in(std::string(BALLOT_SOURCE_DIR) + "/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ProtocolSteps, TakeNoLockSendNothingArmNoTimerAndCallNoCallback)
{
    for (const char *file : kProtocolFiles) {
        std::string t = text(file);
        ASSERT_FALSE(t.empty()) << file;
        for (const Forbidden &f : kForbidden) {
            EXPECT_EQ(t.find(f.text), std::string::npos) << file << " " << f.why << " (" << f.text << ")";
        }
    }
}

// Every #include line of a file, the name between its quotes or brackets.
std::vector<std::string> includesOf(const std::string &t)
{
    std::vector<std::string> out;
    std::istringstream in(t);
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos || line.compare(at, 8, "#include") != 0) {
            continue;
        }
        size_t open = line.find_first_of("\"<", at + 8);
        size_t close = open == std::string::npos ? open : line.find_first_of("\">", open + 1);
        out.push_back(close == std::string::npos ? line : line.substr(open + 1, close - open - 1));
    }
    return out;
}

TEST(ProtocolSteps, IncludeOnlyTheStepInterfacesMemoryAndCodecs)
{
    for (const char *file : kProtocolFiles) {
        std::vector<std::string> includes = includesOf(text(file));
        EXPECT_FALSE(includes.empty()) << file;
        for (const std::string &inc : includes) {
            bool allowed = false;
            for (const char *a : kAllowedIncludes) {
                allowed = allowed || inc == a;
            }
            EXPECT_TRUE(allowed) << file << " includes " << inc;
        }
    }
}

// What no protocol file may reach through the library's own headers either:
// the worker's record, the driver, the store, the transport, timers and
// thread primitives beyond the declarations the public API brings.
const char *const kUnreachable[] = {
    "pthread.h",
    "semaphore.h",
    "ballot/worker/paxos_instance_manage.h",  // the driver's record (semaphore, queues, timers, callbacks, lock)
    "ballot/worker/paxos_instance_manage_worker.h",
    "ballot/worker/paxos_step_driver.h",
    "ballot/worker/paxos_step_store.h",
    "ballot/store/paxos_db_adapter.h",  // the log store
    "ballot/logfile/paxos_io.h",
    "ballot/net/paxos_msg_adapter.h",  // the transport
    "ballot/worker/paxos_msg_timeout.h",
    "ballot/lib/paxos_timer.h",
    "ballot/lib/paxos_queue.h",  // the locked queues the driver hands inputs from
    "ballot/worker/paxos_reconf_request.h",
    "ballot/worker/paxos_mem_driver.h",
    "ballot/net/paxos_msg_dispatch.h",
    "ballot/worker/paxos_worker_inform.h",
    "ballot/store/paxos_db_lock.h",
    "ballot/worker/paxos_worker_wait.h",
    "ballot/lib/paxos_wrapper.h",
    "sqlite3.h",
};

// Every header a source reaches: its includes, and those of the tree's own
// headers it includes, followed to the end (names as written).
std::set<std::string> reachedFrom(const std::string &file, const std::string &sourceRoot)
{
    std::set<std::string> seen;
    std::vector<std::string> open{file};
    while (!open.empty()) {
        std::ifstream in(sourceRoot + "/" + open.back());
        open.pop_back();
        std::stringstream t;
        t << in.rdbuf();
        for (const std::string &inc : includesOf(t.str())) {
            if (seen.insert(inc).second && inc.find('/') != std::string::npos) {
                open.push_back(inc);
            }
        }
    }
    return seen;
}

TEST(ProtocolSteps, ReachNoWorkerDriverStoreTransportOrTimerHeader)
{
    const std::string root = std::string(BALLOT_SOURCE_DIR) + "/..";
    for (const char *file : kProtocolFiles) {
        std::set<std::string> reached = reachedFrom(std::string("ballot/") + file, root);
        EXPECT_TRUE(reached.count("ballot/step/paxos_step.h") != 0 ||
                    reached.count("ballot/step/paxos_step_rounds.h") != 0)
            << file;
        for (const char *bad : kUnreachable) {
            EXPECT_EQ(reached.count(bad), 0U) << file << " reaches " << bad;
        }
    }
}

// The fields a struct declares, by name, read from its definition in a header:
// the last name before each member's ';' (or its array bound).
std::set<std::string> fieldsOf(const std::string &t, const std::string &structName)
{
    std::set<std::string> out;
    size_t at = t.find("struct " + structName + " ");
    at = at == std::string::npos ? at : t.find('{', at);
    if (at == std::string::npos) {
        return out;
    }
    std::istringstream in(t.substr(at + 1));
    std::string line;
    while (std::getline(in, line) && line.find("};") != 0) {
        line = line.substr(0, line.find("//"));
        size_t end = line.find_first_of("[;");
        if (end == std::string::npos) {
            continue;
        }
        size_t last = line.find_last_not_of(" \t", end - 1);
        size_t first = line.find_last_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", last);
        out.insert(line.substr(first + 1, last - first));
    }
    return out;
}

// Every member an instance pointer named inst is read through in a text.
std::set<std::string> instanceMembersRead(const std::string &t)
{
    std::set<std::string> out;
    for (size_t at = t.find("inst->"); at != std::string::npos; at = t.find("inst->", at + 1)) {
        size_t from = at + 6;
        size_t to = t.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", from);
        out.insert(t.substr(from, to - from));
    }
    return out;
}

// The API and the dispatch thread read an instance only through the driver's
// record; what they know of the protocol state is the view the driver keeps
// there, taken when a step has ended.
TEST(ProtocolSteps, TheApiAndTheDispatchReadOnlyTheDriversRecord)
{
    std::set<std::string> worker = fieldsOf(text("worker/paxos_instance_manage.h"), "PaxosWorker");
    ASSERT_TRUE(worker.count("stView") != 0 && worker.count("proposalQueue") != 0);
    ASSERT_EQ(fieldsOf(text("step/paxos_core.h"), "PaxosCore").count("bIsShrinking"), 1U);
    for (const char *file : {"lib/paxos_api.cpp", "net/paxos_msg_dispatch_global.cpp"}) {
        std::set<std::string> read = instanceMembersRead(text(file));
        EXPECT_FALSE(read.empty()) << file;
        for (const std::string &m : read) {
            EXPECT_EQ(worker.count(m), 1U) << file << " reads the instance's " << m << " outside the driver's record";
        }
    }
}

// The readers find what the check must refuse.
TEST(ProtocolSteps, FieldAndMemberReadersSeeWhatTheyMustRefuse)
{
    EXPECT_EQ(fieldsOf("struct A : B {\n    bool b;  // x; y\n    uint32_t ids[4];\n    void *p;\n};\nint after;\n", "A"),
              (std::set<std::string>{"b", "ids", "p"}));
    EXPECT_EQ(instanceMembersRead("x = inst->stView.role; if (inst->bIsShrinking) {} other->a;"),
              (std::set<std::string>{"stView", "bIsShrinking"}));
}

// The reader finds what the check must refuse.
TEST(ProtocolSteps, IncludeReaderSeesQuotedAndBracketedNames)
{
    EXPECT_EQ(includesOf("#include <pthread.h>\n  #include \"ballot/paxos_queue.h\"\nint x; // #include <no>\n"),
              (std::vector<std::string>{"pthread.h", "ballot/paxos_queue.h"}));
}

// The walk follows the tree's headers to what they include in turn.
TEST(ProtocolSteps, IncludeWalkFollowsTheTreesHeaders)
{
    char dir[] = "/tmp/purity_walk.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string root = dir;
    ASSERT_EQ(mkdir((root + "/x").c_str(), 0700), 0);
    std::ofstream(root + "/x/a.cpp") << "#include \"x/b.h\"\n#include <string>\n";
    std::ofstream(root + "/x/b.h") << "#include \"x/c.h\"\n";
    std::ofstream(root + "/x/c.h") << "#include <semaphore.h>\n#include \"x/b.h\"\n";
    EXPECT_EQ(reachedFrom("x/a.cpp", root),
              (std::set<std::string>{"x/b.h", "string", "x/c.h", "semaphore.h"}));
    for (const char *f : {"/x/a.cpp", "/x/b.h", "/x/c.h"}) {
        unlink((root + f).c_str());
    }
    rmdir((root + "/x").c_str());
    rmdir(dir);
}

}  // namespace
