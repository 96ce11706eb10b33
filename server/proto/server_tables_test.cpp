#include "server/proto/server_tables.h"

#include <gtest/gtest.h>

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

}  // namespace
