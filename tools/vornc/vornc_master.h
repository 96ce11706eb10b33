// Finding the serving master. Requests that only the master serves go to it;
// after a failover that is another node than the one configured at start, so
// the client asks every node of the cluster map it knows for its status at
// once: the master answers with its state, every other node with the
// abnormal state (4). The first answer of a serving master (normal or
// upgrade) ends the search at once; a node that is down costs nothing but
// its own unanswered probe. A master still being configured (state 5) does
// not serve yet: while no node serves, the nodes are asked again after a
// short wait (a round lasts at most a second) until one serves or the time
// is spent; a serving master whose answer comes after its round's second
// (a busy node) is taken when it comes.
#ifndef VORN_TOOLS_VORNC_VORNC_MASTER_H
#define VORN_TOOLS_VORNC_VORNC_MASTER_H

#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace vornc {

struct MasterSearch {
    std::vector<u16> asked;     // the nodes of the map that were asked
    std::vector<u16> answered;  // those that answered, master or not
    int master = -1;            // the node that answered as serving master, or -1
    u16 state = 0;              // its state
    u32 rounds = 0;             // how many times the nodes were asked
};

// Whether a master's answered state is one that serves requests.
bool servingState(u16 state);

// Asks every node of this node's cluster map; waits at most timeoutSec for a
// master's answer. 0 with search->master set, VORNC_TIMEOUT when no node
// answered as master, VORNC_ERROR when the map names no node.
s32 findMaster(u32 timeoutSec, MasterSearch *search);

// Asks one node for its status without waiting: onState is called once, on
// a messaging thread, with the state answered, or -1 when none came within
// timeoutSec. False (and no call) when the request could not be sent.
bool askStatus(u16 node, u32 timeoutSec, std::function<void(int state)> onState);

// What the user is told when no master was found: who was asked, who answered.
std::string describeSearch(const MasterSearch &search);

}  // namespace vornc

#endif
