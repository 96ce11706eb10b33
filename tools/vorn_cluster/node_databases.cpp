/*
 * Works out which nodes to query for their database versions, queries them through child
 * processes, and rewrites status lines with what came back. nodesToAsk picks ids and pids from the
 * supervisor's and monitor's text, askNodes turns them into a NodeReports map, and databaseFields,
 * withDatabaseFields and withOwnStates work on that map or on what was built from it. A node whose
 * client failed has no entry, and that absence later shows as "unanswered" or leaves a state= word
 * alone. Nothing is kept between calls.
 */
#include "tools/vorn_cluster/node_databases.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "tools/vorn_cluster/node_sandbox.h"

namespace vorncluster {
namespace {

struct DbLine {
    std::string name;
    unsigned long long version = 0;
};

// A line counts when it starts with "database", a name, "version" and a number; words after the
// number are ignored. "state 2" runs out of words and is skipped, so callers can pass a whole
// answer unfiltered.
std::vector<DbLine> parse(const std::vector<std::string> &lines)
{
    std::vector<DbLine> out;
    for (const std::string &l : lines) {
        std::istringstream in(l);
        std::string word, name, versionWord;
        DbLine d;
        if ((in >> word >> name >> versionWord >> d.version) && word == "database" && versionWord == "version") {
            d.name = name;
            out.push_back(d);
        }
    }
    return out;
}

// A client started in a node's namespaces, its output read from a pipe.
struct Asking {
    u32 node = 0;
    pid_t child = -1;
    int fd = -1;
};

// Returns without waiting for the child, so several can run at once. When the pipe or the fork
// fails, child stays -1, which finish reports as a failure.
Asking startInNode(u32 node, pid_t pid, const std::vector<std::string> &argv)
{
    Asking a;
    a.node = node;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return a;
    }
    pid_t child = fork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        return a;
    }
    if (child == 0) {
        // The copy made by dup2 has no close-on-exec flag, so standard output stays open across an
        // exec while the pipe's own two descriptors close.
        dup2(fds[1], STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDERR_FILENO);
        }
        std::string err;
        _exit(execInNode(pid, argv, &err) == 0 ? 0 : 1);
    }
    // The parent's write end has to go, or the read loop in finish would never see the end of the
    // output.
    close(fds[1]);
    a.child = child;
    a.fd = fds[0];
    return a;
}

// Its output lines, once it has ended; false when it failed.
bool finish(const Asking &a, std::vector<std::string> *lines)
{
    if (a.child < 0) {
        return false;
    }
    std::string text;
    char buf[4096];
    // Reads to the end of the output before waiting: a child blocked on a full pipe would never
    // exit if waitpid came first.
    for (ssize_t n; (n = read(a.fd, buf, sizeof(buf))) != 0;) {
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        text.append(buf, (size_t)n);
    }
    close(a.fd);
    int status = 0;
    while (waitpid(a.child, &status, 0) < 0 && errno == EINTR) {
    }
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        lines->push_back(l);
    }
    // An end by signal counts as failure just like a nonzero status. The lines are filled in by
    // then, so the caller has to go by the result.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

std::map<u32, std::string> databaseFields(const NodeReports &reports, const std::vector<u32> &nodes, int master)
{
    std::map<std::string, unsigned long long> masterVersions;
    // The sign is tested before the cast, since -1 as u32 would become a large node id. With no
    // master, or one without a report, masterVersions stays empty and each lag below is "lag?".
    auto m = master < 0 ? reports.end() : reports.find((u32)master);
    if (m != reports.end()) {
        for (const DbLine &d : parse(m->second)) {
            masterVersions[d.name] = d.version;
        }
    }
    std::map<u32, std::string> out;
    for (u32 node : nodes) {
        auto r = reports.find(node);
        if (r == reports.end()) {
            out[node] = "unanswered";
            continue;
        }
        std::string field;
        for (const DbLine &d : parse(r->second)) {
            auto at = masterVersions.find(d.name);
            std::string lag = "lag?";
            if (at != masterVersions.end()) {
                // The versions are unsigned, so a copy ahead of the master gives 0 instead of
                // wrapping: 1060 against 1000 is lag60, 1000 against 1060 is lag0.
                lag = "lag" + std::to_string(at->second > d.version ? at->second - d.version : 0);
            }
            field += (field.empty() ? "" : ",") + d.name + ":v" + std::to_string(d.version) + ":" + lag;
        }
        out[node] = field.empty() ? "none" : field;
    }
    return out;
}

std::vector<std::string> withDatabaseFields(const std::vector<std::string> &lines,
                                            const std::map<u32, std::string> &fields)
{
    const std::string unreported = " databases=unreported";
    bool answered = false;
    for (const auto &[node, field] : fields) {
        // "none" counts as an answer too: the node replied, it just holds no database.
        answered = answered || field != "unanswered";
    }
    std::vector<std::string> out;
    for (const std::string &l : lines) {
        std::istringstream in(l);
        std::string word;
        u32 node = 0;
        size_t at = l.find(unreported);
        // The id is compared as a number, so "node 12" cannot take the field of node 1. A node
        // without a field keeps its mark.
        if ((in >> word >> node) && word == "node" && at != std::string::npos && fields.count(node) != 0) {
            out.push_back(l.substr(0, at) + " databases=" + fields.at(node) + l.substr(at + unreported.size()));
        } else if (!(answered && l.rfind("databases: ", 0) == 0)) {
            out.push_back(l);
        }
    }
    return out;
}

std::vector<std::string> withOwnStates(const std::vector<std::string> &lines, const NodeReports &reports)
{
    // The server states the heartbeat reports as normal that the node's own
    // answer names. A master still configuring (5) stays "normal", as its
    // heartbeat and the monitor count it.
    struct Own {
        const char *answer;
        const char *state;
    };
    static constexpr Own kOwn[] = {{"state 6", "upgrade"}};
    std::vector<std::string> out = lines;
    for (std::string &l : out) {
        std::istringstream in(l);
        std::string word;
        u32 node = 0;
        size_t at = l.find(" state=normal");
        if (!(in >> word >> node) || word != "node" || at == std::string::npos || reports.count(node) == 0) {
            continue;
        }
        for (const Own &o : kOwn) {
            const std::vector<std::string> &answer = reports.at(node);
            // Only the first line of the answer is compared, and as a whole. The answers in kOwn
            // must differ from each other, so that at most one entry matches and the position
            // found above is used once.
            if (!answer.empty() && answer[0] == o.answer) {
                l.replace(at, std::string(" state=normal").size(), std::string(" state=") + o.state);
            }
        }
    }
    return out;
}

int monitorMaster(const std::vector<std::string> &monitor)
{
    for (const std::string &l : monitor) {
        if (l.rfind("cluster ", 0) != 0) {
            continue;
        }
        size_t at = l.find(" master=");
        if (at == std::string::npos) {
            return -1;
        }
        char *end = nullptr;
        // 8 is the length of " master=", so parsing starts at the first character of the value.
        long m = strtol(l.c_str() + at + 8, &end, 10);
        // The value needs at least one digit and must end at a space or the end of the line.
        // "master=2 slave=0" gives 2, while "master=x" and "master=-1" give -1.
        return end != l.c_str() + at + 8 && (*end == ' ' || *end == '\0') && m >= 0 ? (int)m : -1;
    }
    return -1;
}

std::map<u32, pid_t> nodesToAsk(const std::vector<std::string> &supervisor, const std::vector<std::string> *monitor)
{
    std::map<u32, pid_t> out;
    if (monitor == nullptr) {
        return out;
    }
    std::map<long, bool> heard;
    for (const std::string &l : *monitor) {
        std::istringstream in(l);
        std::string word;
        long node = -1;
        if ((in >> word >> node) && word == "node") {
            // A count of 0 means the monitor knows the node but has not heard it. "heartbeats=12"
            // passes, as its first digit is not 0.
            heard[node] = l.find(" heartbeats=") != std::string::npos && l.find(" heartbeats=0") == std::string::npos;
        }
    }
    for (const std::string &l : supervisor) {
        std::istringstream in(l);
        std::string word, state;
        long node = -1;
        long pid = 0;
        // A line such as "node 2 exited:1" has no pid to extract and fails here. Looking up a node
        // the monitor did not list yields false, so it is left out as well.
        if ((in >> word >> node >> state >> pid) && word == "node" && state == "running" && node >= 0 && pid > 0 &&
            heard[node]) {
            out[(u32)node] = (pid_t)pid;
        }
    }
    return out;
}

NodeReports askNodes(const std::map<u32, pid_t> &nodes)
{
    // Built without VORN_CLIENT_PROGRAM, this stays empty and each node counts as not having
    // answered.
    NodeReports out;
#ifdef VORN_CLIENT_PROGRAM
    // All clients are started before the first is waited for, so their timeouts overlap and silent
    // nodes do not add up to a longer wait.
    std::vector<Asking> asked;
    for (const auto &[node, pid] : nodes) {
        asked.push_back(
            startInNode(node, pid, {VORN_CLIENT_PROGRAM, "--node", std::to_string(node), "--timeout", "2", "versions"}));
    }
    for (const Asking &a : asked) {
        std::vector<std::string> lines;
        if (finish(a, &lines)) {
            out[a.node] = lines;
        }
    }
#else
    (void)nodes;
#endif
    return out;
}

} // namespace vorncluster
