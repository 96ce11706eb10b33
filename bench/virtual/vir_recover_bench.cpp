// The recovery's load of the check index for N virtual databases of one type
// kept in one real database, against the load of the same type's tables as N
// ordinary real databases. Both sides load the keys a check needs up front
// (table and column keys of every table of the type); record keys are read
// from SQLite lazily by the checks, so neither load reads rows. The check
// units exist before each round and are rebuilt empty between rounds; only
// the load itself is timed. The two sides run in turn; the best and the
// median round of each are printed with the ratio (virtual / real).
//
//   bench_vir_recover [databases] [rounds]
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "outside/objdesc/objdesc.h"
#include "server/request/check_engine.h"
#include "server/request/check_unit.h"
#include "server/storage/instance/db_inst.h"
#include "server/virtual/vir_db_info.h"
#include "server/virtual/vir_manager.h"
#include "server/virtual/vir_seam.h"

namespace {

constexpr const char *kType = "vir_real_database";
constexpr s32 kVirRealId = 3;
constexpr s32 kFirstRealId = 1000;

double nowSec()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// virOption 2 marks a real database that keeps virtual databases.
bool addInstance(s32 id, const char *name, u32 virOption)
{
    DbInstElement *e = createDbInst(id, DB_STORE_DISK, kType, name, 0);
    if (e == nullptr) {
        return false;
    }
    e->info.virOption = virOption;
    addInstToDbList(e);
    return true;
}

bool freshUnit(s32 dbId)
{
    if (isHashTableExist(dbId)) {
        (void)removeDBCheckUnitFromList(dbId);
    }
    return addDBCheckUnitToList(dbId) == 0;
}

u32 indexKeys(s32 dbId)
{
    DBHashTable *index = getCheckHashTable(dbId);
    return index == nullptr ? 0 : index->nodeNum;
}

struct Side {
    std::vector<double> rounds;
    u64 keys = 0;
    double best() const { return *std::min_element(rounds.begin(), rounds.end()); }
    double median() const
    {
        std::vector<double> v = rounds;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

bool virtualRound(Side *side)
{
    if (!freshUnit(kVirRealId)) {
        return false;
    }
    double t0 = nowSec();
    s32 ret = startLoadVirDbHash();
    side->rounds.push_back(nowSec() - t0);
    side->keys = indexKeys(kVirRealId);
    return ret == 0;
}

bool realRound(Side *side, u32 n)
{
    for (u32 i = 0; i < n; i++) {
        if (!freshUnit(kFirstRealId + (s32)i)) {
            return false;
        }
    }
    double t0 = nowSec();
    for (u32 i = 0; i < n; i++) {
        if (loadDBInfo(kType, kFirstRealId + (s32)i) != 0) {
            return false;
        }
    }
    side->rounds.push_back(nowSec() - t0);
    side->keys = 0;
    for (u32 i = 0; i < n; i++) {
        side->keys += indexKeys(kFirstRealId + (s32)i);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    u32 n = argc > 1 ? (u32)atoi(argv[1]) : 256;
    u32 rounds = argc > 2 ? (u32)atoi(argv[2]) : 21;
    if (n == 0 || n > 4000 || rounds == 0) {
        fprintf(stderr, "usage: bench_vir_recover [databases 1..4000] [rounds]\n");
        return 2;
    }
    if (initPLOVManagerFromFile(VORN_OBJDESC_FIXTURE) != 0) {
        fprintf(stderr, "cannot load the object descriptions\n");
        return 1;
    }
    initInstManager();
    initVirDbInfoModule();
    if (initDBCheckUnitList() != 0 || !addInstance(kVirRealId, "realdb_vir_real_database_0", 2)) {
        fprintf(stderr, "cannot set up the real database of the virtual databases\n");
        return 1;
    }
    // The recovery loads only on the master.
    VirSeam seam = emptyVornTable<VirSeam>();
    offerServerToVirSeam(seam);
    seam.isMaster = [](u16 *local, u16 *master) {
        *local = 1;
        *master = 1;
        return true;
    };
    (void)setVirSeam(seam);
    for (u32 i = 0; i < n; i++) {
        char vname[64], rname[64];
        snprintf(vname, sizeof(vname), "vdb_%u", i);
        snprintf(rname, sizeof(rname), "real_%u", i);
        if (addLoadedVirDbInfo(-100 - (s32)i, vname, VORN_VIR_DB_STATUS_CREATED, kVirRealId,
                               "realdb_vir_real_database_0", kType, 0) != 0 ||
            !addInstance(kFirstRealId + (s32)i, rname, 0)) {
            fprintf(stderr, "cannot register database %u\n", i);
            return 1;
        }
    }
    Side vir, real;
    for (u32 r = 0; r < rounds; r++) {
        bool ok = (r % 2 == 0) ? virtualRound(&vir) && realRound(&real, n) : realRound(&real, n) && virtualRound(&vir);
        if (!ok) {
            fprintf(stderr, "a load failed in round %u\n", r);
            return 1;
        }
    }
    if (vir.keys != real.keys) {
        fprintf(stderr, "the two loads built different indexes: %llu keys against %llu\n",
                (unsigned long long)vir.keys, (unsigned long long)real.keys);
        return 1;
    }
    printf("check index load of %u databases of %s (%llu keys each side, %u rounds)\n", n, kType,
           (unsigned long long)vir.keys, rounds);
    printf("  virtual (recovery)  best %8.3f ms  median %8.3f ms\n", vir.best() * 1e3, vir.median() * 1e3);
    printf("  real databases      best %8.3f ms  median %8.3f ms\n", real.best() * 1e3, real.median() * 1e3);
    printf("  ratio virtual/real  best %.2fx  median %.2fx  (aim <= 1.2x)\n", vir.best() / real.best(),
           vir.median() / real.median());
    fflush(stdout);
    releaseDBCheckUnitList();
    stopLoadVirMeta();
    freeDbInstance();
    return 0;
}
