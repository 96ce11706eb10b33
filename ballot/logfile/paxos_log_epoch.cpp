/*
 * Keeps an instance's accepted and last epoch on disk in a small fixed-size file with two
 * checksummed regions, and in memory as one pair per region. Opening an existing file reads both
 * regions, takes the larger pair as current and aims the next write at the other region. Reads
 * return the pair of the region that is not next in turn. Writes put the new epochs into both
 * memory pairs, write one region durably and only then flip bWriteARegion. Once init has returned,
 * the pairs and the flag are read and changed under the instance lock, and a failed write restores
 * the old pairs.
 */
#include "ballot/logfile/paxos_log_epoch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ballot/logfile/paxos_crc32.h"
#include "ballot/logfile/paxos_io.h"
#include "ballot/logfile/paxos_log_file.h"
#include "ballot/store/paxos_db_log.h"

using paxos_crc::crcWithZeroField;
using paxos_crc::getU32;
using paxos_crc::putU32;

namespace {

// Holds the instance lock for a scope, so each early return in the callers releases it. Copying is
// deleted because two holders of one mutex would unlock it twice. The mutex has default
// attributes, so a function that runs under this lock must not take it again.
class EpochLock {
public:
    explicit EpochLock(PXLG_EPOCH_FILE_INSTANCE_INFO_S *e) : m_(&e->lock) { pthread_mutex_lock(m_); }
    ~EpochLock() { pthread_mutex_unlock(m_); }
    EpochLock(const EpochLock &) = delete;
    EpochLock &operator=(const EpochLock &) = delete;

private:
    pthread_mutex_t *m_;
};

// One durable write of the epoch file, under the I/O seam as the log files'
// are; 0 or 1.
int32_t epochWrite(PXLG_EPOCH_FILE_INSTANCE_INFO_S *e, uint64_t offset, const void *bytes, uint32_t len)
{
    PaxosWriteEnd end = paxosWriteDurable(e->paxosInstanceId, PaxosIoFile::EPOCH, e->epochFd, offset, bytes, len, true);
    if (end != PaxosWriteEnd::DONE) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d epoch %s failed, epochFd=%d, error=%s", e->paxosInstanceId,
                     end == PaxosWriteEnd::SYNC_FAILED ? "fdatasync" : "fwrite", e->epochFd, strerror(errno));
        return 1;
    }
    return 0;
}

// Writes a complete new file with both regions at 0/0. A crash right after the truncate leaves an
// empty file, which the next init finds too short and fills again. It runs without the lock
// because init has not yet handed the instance out.
int32_t firstWrite(PXLG_EPOCH_FILE_INSTANCE_INFO_S *e)
{
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d ReqTrace: epoch fillup begin.", e->paxosInstanceId);
    uint8_t img[PXLG_EPOCH_FILE_LEN];
    pxlg::buildEpochImage(img, 0, 0, 0, 0);
    if (ftruncate(e->epochFd, 0) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d epoch ftruncate failed, file error=%s", e->paxosInstanceId,
                     strerror(errno));
        return 1;
    }
    if (epochWrite(e, 0, img, sizeof(img)) != 0) {
        return 1;
    }
    PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d ReqTrace: epoch fillup end.", e->paxosInstanceId);
    return 0;
}

// Loads both pairs and decides which region is written next. A short read or a bad header checksum
// returns 1, and init then gives up on the file. A bad region checksum is only logged: that pair
// stays 0/0, and the other region can still supply the epochs.
int32_t readRegion(PXLG_EPOCH_FILE_INSTANCE_INFO_S *e)
{
    uint8_t img[PXLG_EPOCH_FILE_LEN];
    ssize_t n = pread(e->epochFd, img, sizeof(img), 0);
    if (n != static_cast<ssize_t>(sizeof(img))) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d epoch fread failed, error=%s", e->paxosInstanceId,
                     n < 0 ? strerror(errno) : "short read");
        return 1;
    }
    // The header checksum is stored in its own last four bytes, 24 to 27, so it is computed over
    // all 28 bytes with that field counted as zero.
    uint32_t stored = getU32(img + 24);
    uint32_t calc = crcWithZeroField(img, PXLG_FILE_HEADER_LEN, 24);
    if (stored != calc) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d crc check failed,ecpect=%u calc=%u.", e->paxosInstanceId, stored,
                     calc);
        return 1;
    }
    const uint8_t *a = img + PXLG_EPOCH_REGION_A;
    const uint8_t *b = img + PXLG_EPOCH_REGION_B;
    // Starting from 0/0 makes a damaged region lose to any nonzero pair. With A damaged and B at
    // 20/19, A is the older one, so B is read and A is the next to be overwritten.
    e->accepttedEpochA = e->lastEpochA = 0;
    e->accepttedEpochB = e->lastEpochB = 0;
    if (pxlg::epochRegionOk(a)) {
        e->accepttedEpochA = getU32(a);
        e->lastEpochA = getU32(a + 4);
    } else {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d epoch A reg crc check failed,ecpect=%u calc=%u.",
                     e->paxosInstanceId, getU32(a + 8), crcWithZeroField(a, 12, 8));
    }
    if (pxlg::epochRegionOk(b)) {
        e->accepttedEpochB = getU32(b);
        e->lastEpochB = getU32(b + 4);
    } else {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d epoch B reg crc check failed,ecpect=%u calc=%u",
                     e->paxosInstanceId, getU32(b + 8), crcWithZeroField(b, 12, 8));
    }
    e->bWriteARegion = pxlg::epochNextWriteIsA(e->accepttedEpochA, e->lastEpochA, e->accepttedEpochB, e->lastEpochB);
    return 0;
}

// Writes the selected region from the memory image; the selection toggles only
// after the bytes are durable.
int32_t writeRegion(PXLG_EPOCH_FILE_INSTANCE_INFO_S *e)
{
    PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos instance=%d ReqTrace: epoch fwrite begin.", e->paxosInstanceId);
    uint64_t start = paxosDbNowUs();
    uint8_t region[12];
    off_t off;
    // The caller must hold the instance lock, as the pair and the flag are read here and the flag
    // is changed below. On failure the flag stays as it is, so the next attempt goes to the same
    // region and leaves the last durable pair alone.
    if (e->bWriteARegion) {
        pxlg::buildEpochRegion(region, e->accepttedEpochA, e->lastEpochA);
        off = PXLG_EPOCH_REGION_A;
    } else {
        pxlg::buildEpochRegion(region, e->accepttedEpochB, e->lastEpochB);
        off = PXLG_EPOCH_REGION_B;
    }
    if (epochWrite(e, static_cast<uint64_t>(off), region, sizeof(region)) != 0) {
        return 1;
    }
    e->bWriteARegion = !e->bWriteARegion;
    uint64_t took = paxosDbNowUs() - start;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:paxos instance %d take (%llu ms) to write to disk(write epoch).size:%uB",
                     e->paxosInstanceId, (unsigned long long)(took / 1000), 12U);
    }
    return 0;
}

// Replaces both epochs as one step under the lock. Both memory pairs get the new values, so a read
// is right on whichever side the flag ends up. With A next in turn, writing 105/104 puts it into
// region A, flips the flag to B, and reads then return pair A.
int32_t setBothAndWrite(PXLG_EPOCH_FILE_INSTANCE_INFO_S *e, uint32_t accepted, uint32_t last)
{
    EpochLock lock(e);
    uint32_t saved[4] = {e->accepttedEpochA, e->lastEpochA, e->accepttedEpochB, e->lastEpochB};
    e->accepttedEpochA = e->accepttedEpochB = accepted;
    e->lastEpochA = e->lastEpochB = last;
    if (writeRegion(e) != 0) {
        // The memory image keeps matching what a read of the file would give.
        e->accepttedEpochA = saved[0];
        e->lastEpochA = saved[1];
        e->accepttedEpochB = saved[2];
        e->lastEpochB = saved[3];
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d paxosLogEpochFileWriteRegion fail, iRet=%d.", e->paxosInstanceId,
                     1);
        return 1;
    }
    return 0;
}

}  // namespace

namespace pxlg {

// Lays out a region as accepted epoch at byte 0, last epoch at 4 and checksum at 8. The checksum
// covers all 12 bytes with its own field counted as zero, and epochRegionOk must compute it the
// same way.
void buildEpochRegion(uint8_t out[12], uint32_t accepted, uint32_t last)
{
    putU32(out, accepted);
    putU32(out + 4, last);
    putU32(out + 8, 0);
    putU32(out + 8, crcWithZeroField(out, 12, 8));
}

bool epochRegionOk(const uint8_t *region)
{
    return crcWithZeroField(region, 12, 8) == getU32(region + 8);
}

// The last epoch matters only when the accepted epochs are equal: 5/9 is older than 6/1, and 7/6
// is older than 7/7. Equal pairs are not older in either direction.
bool epochPairOlder(uint32_t accA, uint32_t lastA, uint32_t accB, uint32_t lastB)
{
    return accA < accB || (accA == accB && lastA < lastB);
}

bool epochNextWriteIsA(uint32_t accA, uint32_t lastA, uint32_t accB, uint32_t lastB)
{
    // The region with the larger pair (accepted epoch first, then last epoch)
    // was written last. Comparing the accepted epochs alone would, when only
    // the last epoch changed, read back the older last epoch after a restart.
    bool aOlder = epochPairOlder(accA, lastA, accB, lastB);
    // Both regions are 0/0 in a new file, and region A is then written first. Equal pairs with a
    // nonzero accepted epoch select B; since both regions hold the same pair, reads do not depend
    // on that choice.
    bool same = accA == accB && lastA == lastB;
    return aOlder || (same && accA == 0);
}

// Region A fills bytes 28 to 39 and region B bytes 40 to 51, so the line feeds at 52 to 55
// complete the 56 bytes.
void buildEpochImage(uint8_t out[PXLG_EPOCH_FILE_LEN], uint32_t accA, uint32_t lastA, uint32_t accB, uint32_t lastB)
{
    buildFileHeader(out, 0);
    buildEpochRegion(out + PXLG_EPOCH_REGION_A, accA, lastA);
    buildEpochRegion(out + PXLG_EPOCH_REGION_B, accB, lastB);
    memset(out + 52, 0x0A, 4);
}

}  // namespace pxlg

// Opens the epoch file next to the log, or creates it, and returns an instance that the caller
// releases with paxosLogEpochFileDestroy. Null means that nothing is left open. The callback runs
// only when an existing file of sufficient size cannot be read, not for a failed open, allocation
// or first write.
extern "C" PXLG_EPOCH_FILE_INSTANCE_INFO_S *paxosLogEpochFileInit(const char *logPath, int32_t id, uint32_t clusterId,
                                                                  HANDLE_LOG_FILE_EXCEPTION_CALLBACK callback)
{
    (void)clusterId;
    if (logPath == nullptr) {
        return nullptr;
    }
    std::string path = std::string(logPath) + PXLG_EPOCH_SUFFIX;
    if (path.size() >= PAXOS_DB_NAME_LEN) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d malloc tmpDBLogPath fail.", id);
        return nullptr;
    }
    PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos instance %d ReqTrace: epoch fopen begin.", id);
    bool created = false;
    // O_NOFOLLOW makes this open and the creating one below fail when the last path component is a
    // symbolic link, so init returns null for such a path.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
        if (fd < 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d create epoch file fail, result=%s epoch path = %s.", id,
                         strerror(errno), path.c_str());
            return nullptr;
        }
        created = true;
        if (paxosChmodFileAttr(logPath, false) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d chmod epoch file fail.", id);
        }
    }
    PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos instance %d ReqTrace: epoch fopen end, firstCreate=%d.", id, created ? 1 : 0);
    auto *e = static_cast<PXLG_EPOCH_FILE_INSTANCE_INFO_S *>(calloc(1, sizeof(PXLG_EPOCH_FILE_INSTANCE_INFO_S)));
    char *name = strdup(path.c_str());
    if (e == nullptr || name == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d epoch instance malloc fail.", id);
        // Cleanup is done by hand because paxosLogEpochFileDestroy needs a filled-in instance: a
        // zeroed one has descriptor 0 and a mutex that was never initialised. Either pointer may
        // be null, which free accepts.
        free(e);
        free(name);
        close(fd);
        return nullptr;
    }
    pthread_mutex_init(&e->lock, nullptr);
    e->logFilePath = name;
    e->epochFd = fd;
    e->paxosInstanceId = id;
    int64_t size = paxosFileGetFileSize(fd, name);
    // Header and both regions take 28 + 12 + 12 = 52 bytes. A shorter file cannot hold both pairs,
    // so it is filled afresh like a new one.
    if (!created && size > 51) {
        if (readRegion(e) != 0) {
            // The server finds the damaged log by its instance id.
            if (callback != nullptr) {
                callback(id);
            }
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d read region fail, %s", id, name);
            paxosLogEpochFileDestroy(e);
            return nullptr;
        }
        return e;
    }
    if (!created) {
        PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d incorrect file size epochFileMinSize=%ld epochFileSize=%ld.", id,
                     52L, static_cast<long>(size));
    }
    e->bWriteARegion = true;
    // A new file's name is kept in its directory, so the directory must be synced too or the file
    // could be missing after a crash. An existing file that was refilled already has its entry.
    if (firstWrite(e) != 0 || (created && paxosSyncParentDir(name) != 0)) {
        paxosLogEpochFileDestroy(e);
        return nullptr;
    }
    return e;
}

// Accepts null. No other thread may still be using the instance, since its mutex is destroyed and
// its memory freed here.
extern "C" void paxosLogEpochFileDestroy(PXLG_EPOCH_FILE_INSTANCE_INFO_S *e)
{
    if (e == nullptr) {
        return;
    }
    if (e->epochFd >= 0) {
        close(e->epochFd);
    }
    free(e->logFilePath);
    pthread_mutex_destroy(&e->lock);
    free(e);
}

// On success the value is a newly allocated uint32_t that the caller must free. An unknown key is
// turned away before the allocation, and valueInfoPtr is left untouched on every failure.
extern "C" int32_t paxosLogEpochFileGetKey(PXLG_EPOCH_FILE_INSTANCE_INFO_S *e, const char *epochKey,
                                           PAXOS_VALUE_INFO_S *valueInfoPtr)
{
    if (e == nullptr || epochKey == nullptr || valueInfoPtr == nullptr) {
        return PAXOSDB_ERROR_READ_KEY_NOT_EXIST;
    }
    bool accepted = strcmp(epochKey, "_acceptted_epoch") == 0;
    if (!accepted && strcmp(epochKey, "_last_epoch") != 0) {
        return PAXOSDB_ERROR_READ_KEY_NOT_EXIST;
    }
    auto *buf = static_cast<uint32_t *>(malloc(sizeof(uint32_t)));
    if (buf == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d malloc file returnValue fail.", e->paxosInstanceId);
        return PAXOSDB_ERROR_MALLOC_FAILED;
    }
    EpochLock lock(e);
    // The region written last holds the current pair.
    if (e->bWriteARegion) {
        *buf = accepted ? e->accepttedEpochB : e->lastEpochB;
    } else {
        *buf = accepted ? e->accepttedEpochA : e->lastEpochA;
    }
    valueInfoPtr->value = buf;
    valueInfoPtr->len = sizeof(uint32_t);
    return PAXOSDB_SUCCESS;
}

extern "C" int32_t paxosLogEpochFileSetKey(PXLG_EPOCH_FILE_INSTANCE_INFO_S *e, const char *epochKey, const void *value,
                                           uint32_t valueLen)
{
    if (e == nullptr || epochKey == nullptr || value == nullptr || valueLen < sizeof(uint32_t)) {
        return 1;
    }
    uint32_t v = 0;
    // The value is copied bytewise because the caller's pointer need not be aligned for a
    // uint32_t. Bytes beyond the first four are ignored.
    memcpy(&v, value, sizeof(v));
    EpochLock lock(e);
    // These copies undo the change if the write fails, so readers do not see an epoch that was
    // never reported as written. The lock is held across both steps, so the intermediate state
    // stays hidden too.
    uint32_t saved[4] = {e->accepttedEpochA, e->lastEpochA, e->accepttedEpochB, e->lastEpochB};
    if (strcmp(epochKey, "_acceptted_epoch") == 0) {
        e->accepttedEpochA = e->accepttedEpochB = v;
    } else if (strcmp(epochKey, "_last_epoch") == 0) {
        e->lastEpochA = e->lastEpochB = v;
    }
    if (writeRegion(e) != 0) {
        e->accepttedEpochA = saved[0];
        e->lastEpochA = saved[1];
        e->accepttedEpochB = saved[2];
        e->lastEpochB = saved[3];
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d paxosLogEpochFileWriteRegion fail, iRet=%d.", e->paxosInstanceId,
                     1);
        return 1;
    }
    return 0;
}

// Takes both epochs from t itself; further entries of a transaction list are not looked at.
extern "C" int32_t paxosLogEpochFileTransactionCommit(PXLG_EPOCH_FILE_INSTANCE_INFO_S *e, TRANSACTION_S *t)
{
    if (e == nullptr || t == nullptr) {
        return 1;
    }
    return setBothAndWrite(e, t->accepttedEpoch, t->lastEpoch);
}

extern "C" int32_t paxosLogEpochFileWrite(PXLG_EPOCH_FILE_INSTANCE_INFO_S *e, uint32_t accepttedEpoch,
                                          uint32_t lastEpoch)
{
    if (e == nullptr) {
        return 1;
    }
    return setBothAndWrite(e, accepttedEpoch, lastEpoch);
}
