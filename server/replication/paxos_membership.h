// The membership of a consensus instance, built from the cluster
// information: which online nodes take part, who leads, which is this node.
#ifndef VORN_SERVER_REPLICATION_PAXOS_MEMBERSHIP_H
#define VORN_SERVER_REPLICATION_PAXOS_MEMBERSHIP_H

#include <array>

#include "ballot/paxos.h"
#include "platform/types.h"
#include "server/core/mon_types.h"
#include "server/proto/vorn_msg_code.h"
#include "server/storage/storage.h"

// The parameter and the entries it points into, owned together.
struct PaxosMembership {
    std::array<PAXOS_NODE_INFO_S, VORN_MAX_NODE_NUM> nodes {};
    PAXOS_INIT_PARAM_S param {};
    PaxosMembership() = default;
    PaxosMembership(const PaxosMembership &) = delete;
    PaxosMembership &operator=(const PaxosMembership &) = delete;
};

// source 1: the previous cluster information (roll-back); any other value:
// the current one. 0 or -1.
s32 getPaxosInitParam(DbMediaType media, s32 dbId, u32 source, PaxosMembership *out);

#endif
