#include "server/storage/storage_peers.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "outside/sysfacts/sysfacts.h"
#include "server/storage/storage_log.h"

namespace {

PLOV_OBJ_DESC_S *noSchema(s32, const char *) { return nullptr; }
void freeSchema(PLOV_OBJ_DESC_S *desc) { free(desc); }
s32 noView(const char *, const char *, u32, const char *) { return 0; }
s32 noVir(s32, const char *, u32, s32, const char *, const char *, u32) { return 0; }
s32 noDegrade(s32, const char *, const char *) { return 0; }
s32 noCheckUnit(s32) { return 0; }
s32 noClean(const char *) { return 0; }
s32 noPriorityStep(u8) { return 0; }
s32 noStop() { return 0; }
s32 notMalformed(const DbInstInfo *) { return 0; }
void noStatus(s32) {}
void noLogException(s32, s32) {}
s32 noDirs(u8, u32) { return 0; }
s32 noCatalogue(s32, SchemaTableInfo *) { return -1; }
s32 noUpgrade(const char *) { return 0; }
s32 noCheckData(const char *) { return 0; }

std::mutex s_peersLock;
VornStoragePeers s_peers = absentStoragePeers();

}  // namespace

VornStoragePeers absentStoragePeers()
{
    return VornStoragePeers{noSchema, freeSchema,      noView,          noVir,          noDegrade,    noCheckUnit,
                            noClean,  getClusterProductSN, noPriorityStep, noPriorityStep, noStop,
                            notMalformed, notMalformed, noStatus, noLogException, noStop, noStop, noDirs,
                            noCatalogue, noUpgrade, noCheckData};
}

const VornStoragePeers &storagePeers() { return s_peers; }

void setStoragePeers(const VornStoragePeers *peers)
{
    std::lock_guard<std::mutex> guard(s_peersLock);
    s_peers = peers != nullptr ? *peers : absentStoragePeers();
}
