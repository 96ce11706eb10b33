// What the tests of the virtual-database folder share: the repository's
// object descriptions and real-database instances in the storage registry.
#ifndef VORN_SERVER_VIRTUAL_VIR_TEST_SUPPORT_H
#define VORN_SERVER_VIRTUAL_VIR_TEST_SUPPORT_H

#include <string>

#include "outside/objdesc/objdesc.h"
#include "server/storage/instance/db_inst.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_schema_upgrade.h"
#include "server/virtual/vir_seam.h"

namespace virtest {

inline std::string fixturePath()
{
    std::string here = __FILE__;
    return here.substr(0, here.rfind("/server/virtual/")) + "/outside/objdesc/vorn-objects.conf";
}

constexpr const char *kType = "vir_real_database";

// The seams as the server fills them, for a test to change a few slots of.
inline VirSeam serverSeam()
{
    VirSeam seam = emptyVornTable<VirSeam>();
    offerServerToVirSeam(seam);
    return seam;
}
inline VirUpgradeSeam serverUpgradeSeam()
{
    VirUpgradeSeam seam = emptyVornTable<VirUpgradeSeam>();
    offerServerToVirUpgrade(seam);
    return seam;
}

// Adds a database instance; virOption 2 marks a real database of virtual
// databases.
inline void addInstance(s32 id, const char *type, const char *name, u32 virOption)
{
    DbInstElement *e = createDbInst(id, DB_STORE_DISK, type, name, 0);
    if (e != nullptr) {
        e->info.virOption = virOption;
        addInstToDbList(e);
    }
}

inline void resetRegistry()
{
    stopLoadVirMeta();
    initVirDbInfoModule();
}

}  // namespace virtest

#endif
