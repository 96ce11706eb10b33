#include "server/proto/server_tables.h"

#include <gtest/gtest.h>

#include "server/proto/vorn_msg_code.h"

namespace {

TEST(ServerTables, ServerAndSqliteTablesAreTheServers)
{
    struct Row {
        const char *name;
        bool server;
    };
    const Row rows[] = {
        {"db_info_tbl", true},
        {"DB_INFO_TBL", true},
        {"db_snapshot_version_tbl", true},
        {"db_instance_record", true},
        {"view_info_record", true},
        {"db_product_sn", true},
        {"vorn_table_schema_info", true},
        {"vorn_field_schema_info", true},
        // Written by the virtual-database manager's own requests; its
        // metadata database refuses every other sender.
        {"vir_db_record", false},
        {"sqlite_master", true},
        {"SQLITE_SCHEMA", true},
        {"sqlite_sequence", true},
        {"sqlite_stat1", true},
        {"cfg_param", false},
        {"db_info_tbl2", false},
        {"my_db_info_tbl", false},
        {"sqlite", false},
        {"", false},
        {nullptr, false},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(isServerTableName(r.name), r.server) << (r.name != nullptr ? r.name : "(null)");
    }
}

// Only this node's own server may write the server's tables: the head of a
// client, of another node's server or of another module of this node never
// passes, and the decided request's serial id must name a server.
TEST(ServerTables, OnlyThisNodesServerWritesThem)
{
    constexpr u16 kLocal = 1;
    struct Row {
        u16 node, sid, module;
        bool own;
    };
    const Row rows[] = {
        {kLocal, VORN_SERVER_SID, VORN_SERVER_PID, true},
        {0, VORN_SERVER_SID, VORN_SERVER_PID, false},  // another node's server
        {2, VORN_SERVER_SID, VORN_SERVER_PID, false},
        {kLocal, 7, VORN_SERVER_PID, false},  // a client claiming the server's module
        {kLocal, VORN_SERVER_SID, VORN_CLIENT_PID, false},
        {kLocal, 7, VORN_CLIENT_PID, false},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(isOwnServerHead(r.node, r.sid, r.module, kLocal), r.own) << r.node << " " << r.sid << " " << r.module;
    }
    EXPECT_FALSE(isFromOwnServer(nullptr));

    VornSeriId id{};
    makeVornSeriId(kLocal, VORN_SERVER_SID, &id);
    EXPECT_TRUE(isServerSeriId(id));
    makeVornSeriId(kLocal, 7, &id);
    EXPECT_FALSE(isServerSeriId(id));
}

}  // namespace
