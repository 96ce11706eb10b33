/*
 * Decodes a node's status answer into its state and its databases, and prints them one to a line.
 */
#include "tools/vornc/vornc_versions.h"

#include "server/proto/arch_manage_reply.h"
#include "server/proto/arch_snapshot_sync.h"
#include "server/proto/vorn_msg_code.h"

namespace vornc {

s32 decodeNodeVersions(const Reply &reply, NodeVersions *out)
{
    *out = NodeVersions{};
    ARCHIVE_OBJ_S *a = deserArchiveObj(reply.payload.data(), (u32)reply.payload.size());
    if (a == nullptr) {
        return -1;
    }
    u32 records = 0;
    u64 opcode = 0;
    // The steps read the archive in order and stop at the first failure, so the state is read only
    // from a record already known to be a status record.
    s32 ret = getArchiveObjOperNum(a, &records) == 0 && records > 0 && IArchiveStartObjOper(a, &opcode) == 0 &&
                      opcode == VORN_OP_QUERY_STATUS && IArchiveVornStatusDes(a, &out->state) == 0
                  ? 0
                  : -1;
    for (u32 r = 1; r < records && ret == 0; r++) {
        SnapshotSyncDbInfo info{};
        // A later record of another kind refuses the whole answer instead of being skipped.
        if (IArchiveStartObjOper(a, &opcode) != 0 || opcode != VORN_OP_SNAPSHOT_REPORT ||
            getSyncDBInfoFromArch(a, &info) != 0 || info.dbName == nullptr) {
            ret = -1;
            break;
        }
        out->databases.push_back({info.dbName, info.snapshotVersion, info.synced != 0});
    }
    freeArchiveObj(a);
    // Drops the state and the databases gathered so far, so that a failed decode leaves no partial
    // report.
    if (ret != 0) {
        *out = NodeVersions{};
    }
    return ret;
}

std::string describeNodeVersions(const NodeVersions &v)
{
    std::string out = "state " + std::to_string(v.state) + "\n";
    for (const DbVersion &d : v.databases) {
        out += "database " + d.name + " version " + std::to_string(d.version) + " readable " +
               (d.readable ? "1" : "0") + "\n";
    }
    return out;
}

}  // namespace vornc
