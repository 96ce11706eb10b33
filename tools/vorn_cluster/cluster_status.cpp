#include "tools/vorn_cluster/cluster_status.h"

#include <charconv>
#include <map>
#include <span>
#include <sstream>

namespace vorncluster {
namespace {

using Fields = std::map<std::string, std::string>;

// "key=value" words of a line after its first n words.
Fields keyValues(const std::string &line, size_t skip)
{
    Fields f;
    std::istringstream in(line);
    std::string w;
    for (size_t i = 0; in >> w; ++i) {
        size_t eq = w.find('=');
        if (i >= skip && eq != std::string::npos && eq > 0) {
            f[w.substr(0, eq)] = w.substr(eq + 1);
        }
    }
    return f;
}

std::string field(const Fields &f, const std::string &key)
{
    auto it = f.find(key);
    return it == f.end() ? "" : it->second;
}

struct Name {
    const char *number;
    const char *name;
};

// The server's state as its heartbeat reports it, and its role; the words
// are those vornc status gives the server's own states (the heartbeat's
// "normal" covers a server still configuring too).
constexpr Name kStates[] = {
    {"0", "initialising"}, {"1", "ready"}, {"2", "normal"}, {"3", "abnormal"}, {"4", "upgrade"}};
constexpr Name kRoles[] = {{"0", "none"}, {"1", "master"}, {"2", "slave"}, {"3", "standby"}};

// "normal" for a state, "master" for a role; an unknown number as it is.
std::string nameOf(const std::string &number, std::span<const Name> table)
{
    for (const Name &n : table) {
        if (number == n.number) {
            return n.name;
        }
    }
    return number;
}

// The monitor's view of one node, as shown beside its process.
std::string monitorView(const Fields &f)
{
    if (f.empty()) {
        return "role=? state=? epoch=? monitor=unknown";
    }
    if (field(f, "heartbeats") == "0") {
        return "role=- state=- epoch=- monitor=no-heartbeat";
    }
    std::string alive = field(f, "alive") == "1" ? "alive" : "lost";
    if (field(f, "held") == "1") {
        alive += ",held";
    }
    return "role=" + nameOf(field(f, "role"), kRoles) + " state=" + nameOf(field(f, "status"), kStates) +
           " epoch=" + field(f, "epoch") + " monitor=" + alive + " heartbeat_age_ms=" + field(f, "age_ms");
}

} // namespace

std::vector<std::string> clusterStatusLines(const std::vector<std::string> &supervisor,
                                            const std::vector<std::string> *monitor, const std::string &monitorWhy)
{
    std::map<std::string, Fields> perNode; // node id text -> the monitor's fields
    std::string cluster;
    if (monitor != nullptr) {
        for (const std::string &l : *monitor) {
            if (l.rfind("node ", 0) == 0) {
                std::istringstream in(l);
                std::string word, id;
                in >> word >> id;
                perNode[id] = keyValues(l, 2);
            } else if (l.rfind("cluster ", 0) == 0) {
                Fields c = keyValues(l, 1);
                cluster = " epoch=" + field(c, "epoch") + " master=" + field(c, "master") +
                          " slave=" + field(c, "slave") + " nodemap=" + field(c, "nodemap");
            }
        }
    }
    std::vector<std::string> out;
    bool nodes = false;
    for (const std::string &l : supervisor) {
        std::istringstream in(l);
        std::string word, id;
        in >> word >> id;
        if (word == "node") {
            nodes = true;
            auto it = perNode.find(id);
            out.push_back(l + " " + monitorView(it == perNode.end() ? Fields{} : it->second) +
                          " databases=unreported");
        } else if (word == "monitor") {
            out.push_back(l + (monitor != nullptr ? cluster : " (" + monitorWhy + ")"));
        } else {
            out.push_back(l);
        }
    }
    if (nodes) {
        // The place the per-database view takes once servers answer for it.
        out.push_back("databases: the servers report no per-database snapshot version or lag yet");
    }
    return out;
}

int servingMaster(const std::vector<std::string> &monitor)
{
    std::string master;
    std::string epoch;
    for (const std::string &l : monitor) {
        if (l.rfind("cluster ", 0) == 0) {
            Fields c = keyValues(l, 1);
            master = field(c, "master");
            epoch = field(c, "epoch");
        }
    }
    int id = -1;
    auto [end, ec] = std::from_chars(master.data(), master.data() + master.size(), id);
    if (ec != std::errc() || end != master.data() + master.size() || id < 0) {
        return -1;
    }
    for (const std::string &l : monitor) {
        if (l.rfind("node " + master + " ", 0) != 0) {
            continue;
        }
        Fields f = keyValues(l, 2);
        // Its start of work in the cluster's epoch has ended: a master whose
        // start fails after it answered its configure never serves.
        if (field(f, "joined") == "1" && field(f, "status") == "2" && field(f, "role") == "1" &&
            field(f, "started") == epoch) {
            return id;
        }
    }
    return -1;
}

} // namespace vorncluster
