// A node's report of its databases: the status answer carries, after the
// node's state, one snapshot-sync record per disk database with the version
// that copy has applied.
#ifndef VORN_TOOLS_VORNC_VORNC_VERSIONS_H
#define VORN_TOOLS_VORNC_VORNC_VERSIONS_H

#include <string>
#include <vector>

#include "platform/types.h"
#include "tools/vornc/vornc_client.h"

namespace vornc {

struct DbVersion {
    std::string name;
    u64 version = 0;
    bool readable = false;
};

struct NodeVersions {
    u16 state = 0;
    std::vector<DbVersion> databases;
};

// Decodes a status answer: its state and the databases it reports (none from
// a server that reports none). 0, or -1 when it is no status answer or a
// database record cannot be read.
s32 decodeNodeVersions(const Reply &reply, NodeVersions *out);
// "state S" then "database NAME version V readable R" a line.
std::string describeNodeVersions(const NodeVersions &v);

}  // namespace vornc

#endif
