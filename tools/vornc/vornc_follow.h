// Where a stream of requests goes across a failover. The stream starts on
// the master found at the start; a request the node in use leaves
// unanswered, cannot be sent to, or answers "not the master" marks that node
// lost, and the next send first finds the serving master again. Outcomes of
// requests still on their way to a node no longer in use change nothing, so
// one loss costs one search, however many requests were in flight then.
// A stream aimed at one node (--node) stays on it.
#ifndef VORN_TOOLS_VORNC_VORNC_FOLLOW_H
#define VORN_TOOLS_VORNC_VORNC_FOLLOW_H

#include <functional>
#include <mutex>

#include "platform/types.h"
#include "tools/vornc/vornc_window.h"

namespace vornc {

class MasterFollower {
public:
    // find: the serving master now, waiting as long as a failover may take;
    // -1 when none serves by then. Called on the sending thread.
    using Find = std::function<int()>;

    MasterFollower(u16 first, bool follows, Find find);

    // The node the next request goes to: the one in use or, after its loss,
    // the master find() gives; -1 when none served then (the stream cannot go
    // on, and no later call searches again).
    int target();
    // What became of a request sent to node `to`.
    void outcome(u16 to, const Outcome &o);
    // Whether an outcome says the node did not serve the request: no answer,
    // not sent, or answered "not the master" / "not working".
    static bool notServed(const Outcome &o);
    // Whether the request is to be sent again, to the master target() gives:
    // it was certainly not applied (refused as not the master or not
    // working, or never sent) and the stream follows a master that serves.
    bool again(const Outcome &o) const;
    // How many times the master was searched for after a loss.
    unsigned searches() const;

private:
    const bool follows_;
    Find find_;
    mutable std::mutex mu_;
    int node_;
    bool lost_ = false;
    bool gaveUp_ = false;  // no master served within a search
    unsigned searches_ = 0;
};

}  // namespace vornc

#endif
