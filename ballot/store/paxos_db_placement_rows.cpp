#include "ballot/store/paxos_db_adapter.h"
#include "ballot/store/paxos_db_manage.h"
#include "ballot/store/paxos_db_placement_ops.h"

// The two placements of an instance's log files.
namespace {

// Smaller files and a shorter safe region in NVRAM, which is small.
constexpr PAXOS_DB_SIZES_S kNvramSizes = {200, 200, 500, 510, 600, 800};

const char *diskPrefix(const PAXOS_DB_INSTANCE_INFO_S *db)
{
    return db->inputLogPath;
}

const char *nvramPrefix(const PAXOS_DB_INSTANCE_INFO_S *db)
{
    return db->nvramLogPath;
}

const char *none(const PAXOS_DB_INSTANCE_INFO_S *)
{
    return nullptr;
}

// The sizes the instance was started with.
PAXOS_DB_SIZES_S diskSizes(const PAXOS_DB_INSTANCE_INFO_S *db)
{
    return db->diskSizes;
}

PAXOS_DB_SIZES_S nvramSizes(const PAXOS_DB_INSTANCE_INFO_S *)
{
    return kNvramSizes;
}

const PAXOS_DB_PLACEMENT_S kDisk = {PAXOS_DB_TYPE_DISK_FILE, diskPrefix, nvramPrefix, paxosDBScanDisk, diskSizes, none};
const PAXOS_DB_PLACEMENT_S kNvram = {PAXOS_DB_TYPE_NVRAM_FILE, nvramPrefix, diskPrefix, paxosDBScanWithNvram,
                                     nvramSizes, nvramPrefix};

}  // namespace

const PAXOS_DB_PLACEMENT_S &paxosDbDiskPlacement()
{
    return kDisk;
}

const PAXOS_DB_PLACEMENT_S &paxosDbNvramPlacement()
{
    return kNvram;
}
