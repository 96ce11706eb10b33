// The scans that find an instance's members at a start: on disk alone, or on
// disk with the NVRAM files merged in.
#include "ballot/store/paxos_db_manage.h"

#include <algorithm>
#include <string>
#include <vector>

#include "ballot/store/paxos_db_log.h"
#include "ballot/store/paxos_db_manage_parts.h"
#include "ballot/store/paxos_db_member.h"

using namespace paxos_dbname;
using namespace paxos_db_manage;

namespace {

// The members found under one prefix; its log files are of fileType.
int32_t paxosDbGetFileUnx(PAXOS_DB_INSTANCE_INFO_S *db, int32_t *num, const char *prefix, PAXOS_DB_TYPE_E fileType,
                          bool readSqliteLast)
{
    *num = 0;
    if (prefix == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d the node maybe is standby", db->dbInstanceId);
        return 0;
    }
    std::string dir;
    std::vector<std::string> names;
    if (!listOwned(prefix, Filter::Member, &dir, &names)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d scandir %s fail, maybe file path not exist.", db->dbInstanceId,
                     prefix);
        return 1;
    }
    if (names.empty()) {
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d dbfileNum = %d,dir=%s.", db->dbInstanceId, 0, dir.c_str());
        return 0;
    }
    int c = paxosDbMemberOfName(names[0].c_str(), fileType).scanAsOldest(db, &names, dir, readSqliteLast);
    if (c == 1) {
        setMemberName(db, 0, dir + names[0]);
        db->paxosDbFileType[0] = PAXOS_DB_TYPE_DISK_SQLITE;
        *num = 1;
    } else if (c == 2) {
        setMemberName(db, 0, dir + names.back());
        db->paxosDbFileType[0] = PAXOS_DB_TYPE_DISK_FILE;
        setMemberName(db, 1, dir + names[0]);
        db->paxosDbFileType[1] = PAXOS_DB_TYPE_DISK_SQLITE;
        *num = 2;
    } else if (!names.empty()) {
        size_t n = names.size();
        *num = n >= 2 ? 2 : 1;
        for (int k = 0; k < *num; k++) {
            const std::string &name = names[n - 1 - static_cast<size_t>(k)];
            setMemberName(db, k, dir + name);
            db->paxosDbFileType[k] = paxosDbMemberOfName(name.c_str(), fileType).type;
            if (isPaxosStartWorkCanPrint(db->dbInstanceId)) {
                PAXOS_DB_LOG(DBG_LOG_EVENT, "LIMIT_PRINT: Pid %d i=%d file=%s", db->dbInstanceId, k, db->paxosDbFile[k]);
            }
        }
    }
    return 0;
}

// NVRAM files join the disk members. A copy under a member's name replaces
// that member when it holds at least as much (the stale disk copy goes); any
// other NVRAM file is a candidate of its own. The newest two candidates become
// the members: an NVRAM file older than the disk's newest is kept as the older
// member instead of being ignored, and nothing is removed to make room. A file
// that cannot be read fails the start: treating it as empty could drop its log.
int32_t paxosDbUpdateDbFileArray(PAXOS_DB_INSTANCE_INFO_S *db, int32_t *num)
{
    std::string dir;
    std::vector<std::string> names;
    if (!listOwned(db->nvramLogPath, Filter::Member, &dir, &names)) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d scandir nvram %s fail", db->dbInstanceId, db->nvramLogPath);
        return 0;
    }
    std::vector<std::string> files;
    for (const std::string &n : names) {
        if (paxosDbMemberOfName(n.c_str(), PAXOS_DB_TYPE_NVRAM_FILE).movesBetweenPlaces) {
            files.push_back(n);
        }
    }
    if (files.empty()) {
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d nvram dbfileNum = %d", db->dbInstanceId, 0);
        return 0;
    }
    struct Candidate {
        std::string path;
        PAXOS_DB_TYPE_E type;
    };
    std::vector<Candidate> cands;
    std::vector<uint64_t> last;
    for (int k = 0; k < *num; k++) {
        uint64_t v = 0;
        if (!paxosDbMember(db, k).scannedLast(db, k, &v)) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d cannot read log file %s during nvram merge",
                         db->dbInstanceId, db->paxosDbFile[k]);
            return 1;
        }
        cands.push_back({db->paxosDbFile[k], db->paxosDbFileType[k]});
        last.push_back(v);
    }
    // Only a disk member can have a copy in NVRAM; the NVRAM files' names
    // differ from one another.
    const size_t diskMembers = cands.size();
    size_t taken = 0;
    for (auto it = files.rbegin(); it != files.rend() && taken < 2; ++it, ++taken) {
        std::string nvPath = dir + *it;
        uint64_t nvLast = 0;
        if (!paxosDbProbeLastVersion(db, nvPath, &nvLast)) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d cannot read nvram log file %s during nvram merge",
                         db->dbInstanceId, nvPath.c_str());
            return 1;
        }
        bool matched = false;
        for (size_t m = 0; m < diskMembers; m++) {
            if (baseName(cands[m].path) != *it) {
                continue;
            }
            matched = true;
            if (last[m] <= nvLast) {
                paxosDbRemoveSetFile(db, cands[m].path.c_str(), false);
                cands[m] = {nvPath, PAXOS_DB_TYPE_NVRAM_FILE};
                last[m] = nvLast;
            }
        }
        if (!matched) {
            cands.push_back({nvPath, PAXOS_DB_TYPE_NVRAM_FILE});
            last.push_back(nvLast);
        }
    }
    std::sort(cands.begin(), cands.end(), [](const Candidate &a, const Candidate &b) {
        return cmpDbNameStr(baseName(a.path), baseName(b.path));
    });
    size_t n = cands.size();
    *num = n >= 2 ? 2 : static_cast<int32_t>(n);
    for (int k = 0; k < *num; k++) {
        const Candidate &c = cands[n - 1 - static_cast<size_t>(k)];
        setMemberName(db, k, c.path);
        db->paxosDbFileType[k] = c.type;
    }
    return 0;
}

}  // namespace

int32_t paxosDBScanDisk(PAXOS_DB_INSTANCE_INFO_S *db, int32_t *num)
{
    return paxosDbGetFileUnx(db, num, db->inputLogPath, PAXOS_DB_TYPE_DISK_FILE, false);
}

int32_t paxosDBScanWithNvram(PAXOS_DB_INSTANCE_INFO_S *db, int32_t *num)
{
    // NVRAM and disk in one directory: every file would "replace" itself in
    // the merge and be removed as its own stale copy. One scan finds them all.
    std::string diskDir;
    std::string nvDir;
    if (paxosGetDirName(db->inputLogPath, &diskDir) && paxosGetDirName(db->nvramLogPath, &nvDir) &&
        paxosSameDirectory(diskDir.c_str(), nvDir.c_str())) {
        return paxosDbGetFileUnx(db, num, db->inputLogPath, PAXOS_DB_TYPE_DISK_FILE, true);
    }
    int32_t ret = paxosDbGetFileUnx(db, num, db->inputLogPath, PAXOS_DB_TYPE_DISK_FILE, true);
    if (ret == 0 && *num > 0) {
        return paxosDbUpdateDbFileArray(db, num);
    }
    return paxosDbGetFileUnx(db, num, db->nvramLogPath, PAXOS_DB_TYPE_NVRAM_FILE, true);
}
