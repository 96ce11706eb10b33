// The schema upgrade of the real databases that hold virtual databases:
// every line of the release's upgrade file runs once on the real database
// and, when it names a table, once more per member virtual database with
// the table's mapped name; then every real database records the current
// schema version. And the update of an imported virtual metadata database:
// its rows take the ids the real databases of the same names have here.
#ifndef VORN_SERVER_VIRTUAL_VIR_SCHEMA_UPGRADE_H
#define VORN_SERVER_VIRTUAL_VIR_SCHEMA_UPGRADE_H

#include <string>
#include <vector>

#include "platform/types.h"
#include "server/core/subsys_ops.h"
#include "server/storage/instance/db_inst.h"
#include "server/virtual/vir_db_info.h"

constexpr u32 VORN_VIR_SQL_LEN = 4096;

// The recover step "check vir db schema upgrade".
s32 startCheckVirDbSchemaUpgrade();
bool checkIsNeedChangeSchema();
// The lines of the upgrade file newer than currentVersion, on one real
// database and its members: 0, or -1 when the file cannot be read, a
// statement fails by the node's environment or a mapped statement cannot be
// built.
s32 processVirDatabaseUpgrade(u32 currentVersion, const RealDbNode &realDb);
// The statement of a line with a table field for one member: every whole
// name equal to the table (compared as SQL compares names) replaced by the
// mapped name, and in a CREATE INDEX statement the index name that joins
// the table with '_' mapped too, so each member's index is its own. -1 (out
// untouched) when the table does not occur as a name, an index name cannot
// be told apart per member, a name is quoted in a way this rewrite does not
// read, or the result does not fit VORN_VIR_SQL_LEN.
s32 createUpgradeSqlStatement(const char *sql, const char *table, s32 virDbId, u32 sn, char out[VORN_VIR_SQL_LEN]);
s32 updateAllRealDbSchemaVersion(const DbInstList *list);

// Called by the import after it has put an imported "vorn_vir_metadb" into
// dir: 0, or the first failure.
s32 startCheckVirDbImportUpdate(const char *dir);
s32 updateVirMetaDB(const DbInstInfo &realDb, const char *path);

// How the upgrade's statements run on a real database's copies and how a
// real database records the current schema version, in one record. Absent,
// neither runs (-1: no storage to run them on). The composition root
// installs the server's answers (offerServerToVirUpgrade): all statements of
// one real database in one transaction per copy, on contexts the upgrade
// holds itself.
struct VirUpgradeSeam {
    // 0, or -1 when a statement fails by the node's environment.
    s32 (*runStatements)(s32 dbId, const char *dbType, const std::vector<std::string> *sqls) =
        [](s32, const char *, const std::vector<std::string> *) { return -1; };
    s32 (*recordVersion)(s32 dbId) = [](s32) { return -1; };
};
void offerServerToVirUpgrade(VirUpgradeSeam &seam);
// Installs the record by the one rule of the subsystem tables: null slots
// keep their absent answer, and their count is returned.
inline u32 setVirUpgradeSeam(const VirUpgradeSeam &seam) { return VornSubsysTable<VirUpgradeSeam>::install(seam); }

#endif
