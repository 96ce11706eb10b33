// The mount namespace of a running node, held open while the node is
// tracked. The kernel gives a freed namespace's number to the next one made,
// at once: a name read from /proc and kept after the node died could stand
// for the namespace of an unrelated process (another cluster's node), and
// killing "the node's namespace" by that name would kill it.
#ifndef VORN_TOOLS_VORN_CLUSTER_NODE_NAMESPACE_H
#define VORN_TOOLS_VORN_CLUSTER_NODE_NAMESPACE_H

#include <sys/types.h>

#include <string>

namespace vorncluster {

// What a /proc link (a namespace, an executable) points at; "" when it cannot
// be read.
std::string linkTarget(const std::string &path);

class NodeNamespace {
public:
    NodeNamespace() = default;
    ~NodeNamespace() { release(); }
    NodeNamespace(const NodeNamespace &) = delete;
    NodeNamespace &operator=(const NodeNamespace &) = delete;

    // Waits (up to about two seconds) until pid has left the caller's mount
    // namespace and holds the one it entered. False when pid ended first or
    // never left.
    bool hold(pid_t pid);
    // Lets the namespace go (its number may then be reused).
    void release();
    bool held() const { return fd_ >= 0; }
    // The namespace as /proc names it ("mnt:[N]"), "" when none is held.
    const std::string &name() const { return name_; }
    // SIGKILL to every process in the held namespace but the caller; nothing
    // when none is held.
    void killMembers() const;

private:
    int fd_ = -1;
    std::string name_;
};

} // namespace vorncluster

#endif
