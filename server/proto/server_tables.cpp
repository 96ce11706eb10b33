/*
 * Decides whether a table name belongs to the server and whether a request comes from it.
 * isFromOwnServer takes the sender from the message head and the node from getLocalNodeId, then
 * leaves the decision to isOwnServerHead.
 */
#include "server/proto/server_tables.h"

#include <strings.h>

#include "outside/nodefabric/node_identity.h"
#include "outside/nodefabric/rpm.h"
#include "server/proto/vorn_msg_code.h"

namespace {

const char *const kServerTables[] = {
    "db_instance_record",     "view_info_record",       "db_product_sn", "db_snapshot_version_tbl",
    "db_info_tbl",            "vorn_table_schema_info", "vorn_field_schema_info",
};

// SQLite reserves every name with this prefix for its own tables.
constexpr char kSqlitePrefix[] = "sqlite_";

}  // namespace

bool isServerTableName(const char *name)
{
    if (name == nullptr) {
        return false;
    }
    // The terminator is left out of the length, so 7 characters are compared: "sqlite_stat1"
    // matches, "sqlite" does not.
    if (strncasecmp(name, kSqlitePrefix, sizeof(kSqlitePrefix) - 1) == 0) {
        return true;
    }
    for (const char *table : kServerTables) {
        if (strcasecmp(name, table) == 0) {
            return true;
        }
    }
    return false;
}

bool isOwnServerHead(u16 srcNode, u16 srcSid, u16 srcModule, u16 localNode)
{
    return srcNode == localNode && srcSid == VORN_SERVER_SID && srcModule == VORN_SERVER_PID;
}

bool isFromOwnServer(void *msg)
{
    // Zeroed, and used only once getRpmInfo has succeeded.
    RPM_INFO_S info {};
    return msg != nullptr && getRpmInfo(msg, &info) == 0 &&
           isOwnServerHead(info.sNid, info.sSid, info.sPid, getLocalNodeId());
}

bool isServerSeriId(const VornSeriId &id) { return id.sid == VORN_SERVER_SID; }
