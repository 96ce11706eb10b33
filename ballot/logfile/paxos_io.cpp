/*
 * Does the file work below the log store: creating, filling, writing, reading, loading, renaming,
 * copying and removing files. paxosLogFileOpen builds a PXLG_FILE_S with separate read and write
 * descriptors; log writes go through paxosWriteDurable, reads use the descriptor or the buffer
 * that paxosLoadLogData fills, and paxosFreePxlgFile releases what the object holds. Creations,
 * renames and removals are followed by a sync of the directory, as syncing a file need not cover
 * its name. Return values differ: paxosLogFileWrite and paxosLogFileRead give 1 for success, while
 * fillup, load, rename and copy give 0.
 */
#include "ballot/logfile/paxos_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "ballot/logfile/paxos_io_error.h"
#include "ballot/logfile/paxos_io_fault.h"
#include "ballot/store/paxos_db_log.h"

namespace {

// "/x/y.log" gives "/x", "/y.log" gives "/" and "y.log" gives ".", so the result can be opened as
// it is.
std::string dirOf(const std::string &path)
{
    size_t pos = path.find_last_of('/');
    if (pos == std::string::npos) {
        return ".";
    }
    return pos == 0 ? "/" : path.substr(0, pos);
}

std::string baseOf(const std::string &path)
{
    size_t pos = path.find_last_of('/');
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

// Reads up to len bytes; the count read, or -1 on a system error.
ssize_t readUpTo(int fd, uint64_t offset, void *buffer, size_t len)
{
    auto *p = static_cast<uint8_t *>(buffer);
    size_t done = 0;
    while (done < len) {
        // pread takes its own position and leaves the descriptor's alone, and a short count is
        // followed up until len is reached or the file ends.
        ssize_t n = pread(fd, p + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// The file's data as start/end pairs below size. A hole reads as zeros, so it
// holds no packet and is not read; where the file system cannot tell, the
// whole file is data.
std::vector<uint32_t> dataSpansOf(int fd, uint32_t size)
{
    // A 1 MiB file with data only in its first and last 4 KiB gives 0, 4096, 1044480, 1048576.
    std::vector<uint32_t> spans;
    const std::vector<uint32_t> whole = {0, size};
    off_t o = 0;
    while (o < static_cast<off_t>(size)) {
        off_t a = lseek(fd, o, SEEK_DATA);
        if (a < 0) {
            // ENXIO says that no data follows o, so the spans found so far are complete; after
            // another error nothing is known about holes.
            return errno == ENXIO ? spans : whole;
        }
        if (a >= static_cast<off_t>(size)) {
            break;
        }
        off_t b = lseek(fd, a, SEEK_HOLE);
        // Catches an error, which is -1, as well as a hole that does not lie past a; without
        // progress the loop would not end.
        if (b <= a) {
            return whole;
        }
        // The last data may reach beyond size if the file has grown since it was measured, and the
        // caller's buffer holds only size bytes.
        b = std::min(b, static_cast<off_t>(size));
        spans.push_back(static_cast<uint32_t>(a));
        spans.push_back(static_cast<uint32_t>(b));
        o = b;
    }
    return spans;
}

void reportSlow(uint64_t startUs, const char *what, int32_t id)
{
    uint64_t took = paxosDbNowUs() - startUs;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:Paxos instance %d %s take (%llu ms) to write to disk.", id,
                     what, (unsigned long long)(took / 1000));
    }
}

}  // namespace

extern "C" uint64_t paxosDbNowUs(void)
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec) / 1000ULL;
}

extern "C" int32_t paxosSyncParentDir(const char *path)
{
    if (path == nullptr) {
        return 1;
    }
    std::string dir = dirOf(path);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos open dir %s for sync failed, msg=%s", dir.c_str(), strerror(errno));
        return 1;
    }
    // Syncing the directory makes a created, renamed or removed entry last through a crash.
    int ret = fsync(fd);
    // Kept because close may change errno before it is logged.
    int err = errno;
    close(fd);
    if (ret != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos sync dir %s failed, msg=%s", dir.c_str(), strerror(err));
        return 1;
    }
    return 0;
}

extern "C" bool paxosSameDirectory(const char *a, const char *b)
{
    struct stat sa {};
    struct stat sb {};
    // Device and inode together identify a directory, so different spellings of one path and links
    // to it compare equal; a null or missing path compares as different.
    return a != nullptr && b != nullptr && stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

extern "C" int32_t paxosRemoveFileDurable(const char *path)
{
    if (path == nullptr) {
        return 1;
    }
    if (unlink(path) != 0) {
        // A file already gone counts as removed, so a removal can be repeated.
        if (errno == ENOENT) {
            return 0;
        }
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos remove %s failed, msg=%s", path, strerror(errno));
        return 1;
    }
    return paxosSyncParentDir(path);
}

// Gives owner-only read and write to the regular files in the directory whose names begin with the
// base name of filePath: for a.db that includes a.db-wal. One failure does not stop the rest, but
// makes the result an error. bSqliteDb changes only the text of the slow warning.
extern "C" int32_t paxosChmodFileAttr(const char *filePath, bool bSqliteDb)
{
    if (filePath == nullptr) {
        return PAXOSDB_ERROR_CHMOD_FAILED;
    }
    uint64_t start = paxosDbNowUs();
    std::string dir = dirOf(filePath);
    std::string base = baseOf(filePath);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "execute failed errno=%d.", errno);
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance exec %s fail,ret=%d.", filePath, PAXOSDB_ERROR_CHMOD_FAILED);
        return PAXOSDB_ERROR_CHMOD_FAILED;
    }
    int32_t result = 0;
    int dfd = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, base.c_str(), base.size()) != 0) {
            continue;
        }
        struct stat st {};
        // Links are left alone: only regular files of the log are changed.
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (fchmodat(dfd, e->d_name, S_IRUSR | S_IWUSR, 0) != 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "execute failed errno=%d.", errno);
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos db instance exec %s fail,ret=%d.", filePath,
                         PAXOSDB_ERROR_CHMOD_FAILED);
            result = PAXOSDB_ERROR_CHMOD_FAILED;
        }
    }
    closedir(d);
    uint64_t took = paxosDbNowUs() - start;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:%s %llu ms to write to disk type=%d.", filePath,
                     (unsigned long long)(took / 1000), bSqliteDb ? 1 : 0);
    }
    return result;
}

// Brings a log file to its fixed size: cut to 0, extended so that it reads as zeros, its blocks
// reserved, its last byte written. The size is given in KiB, and one outside the allowed range is
// replaced by the default. Whatever the file held is lost.
extern "C" int32_t paxosLogFileFillup(int32_t iPaxosInstanceId, int fd, const char *path, int32_t fileFillupSize)
{
    uint32_t size = (fileFillupSize >= PXLG_FILL_MIN_KIB && fileFillupSize <= PXLG_FILL_MAX_KIB)
                        ? static_cast<uint32_t>(fileFillupSize) * 1024U
                        : PXLG_FILL_DEFAULT_BYTES;
    PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos instance %d ReqTrace: file fillup begin, tmpFillupSize=%u.", iPaxosInstanceId,
                 size);
    uint64_t start = paxosDbNowUs();
    // Zero content up to the preallocated size, whose last byte is 'E'.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
        paxosIoRecordError(iPaxosInstanceId, errno);
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d file fillup fseek failed, error=%s.", iPaxosInstanceId,
                     strerror(errno));
        return 1;
    }
    // Reserving the blocks now makes a full disk show here and not at a later write. The error is
    // the return value, not errno. EOPNOTSUPP and EINVAL are let through for file systems that
    // cannot reserve; the length set above still stands.
    int fret = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (fret != 0 && fret != EOPNOTSUPP && fret != EINVAL) {
        paxosIoRecordError(iPaxosInstanceId, fret);
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d file fillup fwrite failed, error=%s.", iPaxosInstanceId,
                     strerror(fret));
        return 1;
    }
    const char e = 'E';
    if (!paxosWriteAllAt(fd, size - 1, &e, 1)) {
        paxosIoRecordError(iPaxosInstanceId, errno);
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d file fillup fwrite failed, error=%s.", iPaxosInstanceId,
                     strerror(errno));
        return 1;
    }
    PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos instance %d ReqTrace: file fillup end.", iPaxosInstanceId);
    reportSlow(start, "file fillup", iPaxosInstanceId);
    // A failed change of rights is logged only; the fillup still counts as done.
    if (paxosChmodFileAttr(path, false) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d exec %s fail.", iPaxosInstanceId, path);
    }
    return 0;
}

extern "C" void paxosSetPxlgFileSize(bool bIsFirstCreateFile, PXLG_FILE_S *pxlgFile, int32_t fileFillupSize)
{
    // An existing file that was opened unchanged gets no size here: its fileSize stays 0 until
    // paxosLoadLogData measures it.
    if (bIsFirstCreateFile && pxlgFile != nullptr) {
        pxlgFile->fileSize = static_cast<uint32_t>(fileFillupSize) * 1024U;
    }
}

extern "C" int64_t paxosFileGetFileSize(int fd, const char *filePath)
{
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos fseek failed,error=%s (%s)", strerror(errno),
                     filePath != nullptr ? filePath : "");
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

extern "C" bool paxosWriteAllAt(int fd, uint64_t offset, const void *buffer, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(buffer);
    while (len > 0) {
        // pwrite may take fewer bytes than asked, so buffer, length and offset move on together.
        // On failure errno is left for the caller, and the part already written stays in the file.
        ssize_t n = pwrite(fd, p, len, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// Returns an object for the opened file, or null with the descriptors closed again. fileExist
// decides whether a missing file is an error or gets created.
extern "C" PXLG_FILE_S *paxosLogFileOpen(PAXOS_LOG_FILE_INIT_SET_PARAM_S param, int32_t id, bool fileExist)
{
    if (param.logPath == nullptr) {
        return nullptr;
    }
    PAXOS_DB_LOG(DBG_LOG_TRACE, "Paxos instance %d ReqTrace: file fopen begin.", id);
    uint64_t start = paxosDbNowUs();
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. O_TRUNC goes
    // with creation only, so the open itself leaves an existing log's content in place.
    int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | (fileExist ? 0 : (O_CREAT | O_TRUNC));
    int writeFd = open(param.logPath, flags, S_IRUSR | S_IWUSR);
    if (writeFd < 0) {
        paxosIoRecordError(id, errno);
        if (fileExist) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d fopen fail,file error=%s.", id, strerror(errno));
        } else {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d fopen failed, file error=%s.", id, strerror(errno));
        }
        return nullptr;
    }
    reportSlow(start, "fopen", id);
    bool created = !fileExist;
    int64_t size = paxosFileGetFileSize(writeFd, param.logPath);
    // 28 bytes is the least a log file may have: one of 27 or fewer is filled up anew as if just
    // created, one of 28 is kept.
    if (created || size <= 27) {
        if (!created) {
            PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d incorrect file size logFileMinSize=%ld logFileSize=%ld.",
                         id, 28L, static_cast<long>(size));
        }
        if (paxosLogFileFillup(id, writeFd, param.logPath, param.fileFillupSize) != 0) {
            PAXOS_DB_LOG(DBG_LOG_EVENT, "Paxos instance %d fill up fail.", id);
            close(writeFd);
            return nullptr;
        }
        // Set for a refilled file too, so that paxosSetPxlgFileSize below gives it a size.
        created = true;
        // The new name must survive a crash as much as its content.
        if (paxosSyncParentDir(param.logPath) != 0) {
            close(writeFd);
            return nullptr;
        }
    }
    int readFd = open(param.logPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (readFd < 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d fopen failed,file error=%s.", id, strerror(errno));
        close(writeFd);
        return nullptr;
    }
    // Fields not set below start as zero or null: no sync on writes, no read buffer, no index
    // list.
    auto *f = static_cast<PXLG_FILE_S *>(calloc(1, sizeof(PXLG_FILE_S)));
    char *name = strdup(param.logPath);
    if (f == nullptr || name == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance %d pxlgFile malloc fail.", id);
        free(f);
        free(name);
        close(readFd);
        close(writeFd);
        return nullptr;
    }
    f->LogFileName = name;
    f->readFd = readFd;
    f->writeFd = writeFd;
    paxosSetPxlgFileSize(created, f, param.fileFillupSize);
    int32_t buf = param.fileBufSize;
    if (buf < PXLG_BUF_MIN_KIB || buf > PXLG_BUF_MAX_KIB) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "paxos fileBufSize value is not right, fileBufSize=%d", buf);
    }
    return f;
}

namespace {

// What an armed fault does before the write proper: false (errno set) when
// the write fails, after a short write's part reached the file.
bool faultedWrite(PaxosIoFault fault, int fd, uint64_t offset, const void *buffer, uint32_t len)
{
    switch (fault) {
        case PaxosIoFault::EIO_WRITE:
            errno = EIO;
            return false;
        case PaxosIoFault::ENOSPC_WRITE:
            errno = ENOSPC;
            return false;
        // Half of the bytes really reach the file, 2048 of 4096 for instance, which leaves a torn
        // write behind.
        case PaxosIoFault::SHORT_WRITE:
            (void)paxosWriteAllAt(fd, offset, buffer, len / 2);
            errno = EIO;
            return false;
        // No write fault is armed. FAILED_SYNC also comes here; paxosWriteDurable acts on it after
        // the write.
        default:
            return true;
    }
}

}  // namespace

// Writes the whole buffer and, if sync is set, flushes it to disk. The result tells which step
// failed; after WRITE_FAILED a part of the buffer may already be in the file.
PaxosWriteEnd paxosWriteDurable(int32_t instanceId, PaxosIoFile file, int fd, uint64_t offset, const void *buffer,
                                uint32_t len, bool sync)
{
    PaxosIoFault fault = paxosIoFaultTake(instanceId, file);
    if (!faultedWrite(fault, fd, offset, buffer, len) || !paxosWriteAllAt(fd, offset, buffer, len)) {
        paxosIoRecordError(instanceId, errno);
        return PaxosWriteEnd::WRITE_FAILED;
    }
    // An armed FAILED_SYNC is carried out even for a write that asked for no sync.
    if (!sync && fault != PaxosIoFault::FAILED_SYNC) {
        return PaxosWriteEnd::DONE;
    }
    // A failed sync leaves the bytes in the file but the write unreported.
    if (fault == PaxosIoFault::FAILED_SYNC || fdatasync(fd) != 0) {
        errno = fault == PaxosIoFault::FAILED_SYNC ? EIO : errno;
        paxosIoRecordError(instanceId, errno);
        return PaxosWriteEnd::SYNC_FAILED;
    }
    return PaxosWriteEnd::DONE;
}

// Writes one block through the write descriptor and returns 1, or 0 if a step failed. The end of
// the block must fit 32 bits: at offset 4294967000 a length of 295 passes and 296 is refused.
extern "C" int32_t paxosLogFileWrite(PXLG_FILE_S *pio, uint32_t offset, const void *buffer, uint32_t len)
{
    if (pio == nullptr || pio->writeFd < 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Write log file %s file handle is null, msg=%s",
                     pio != nullptr && pio->LogFileName != nullptr ? pio->LogFileName : "", "no descriptor");
        return 0;
    }
    // Offsets are 32-bit in the file object and the index: a write that
    // would end past them is refused rather than wrapping onto the start.
    if (static_cast<uint64_t>(offset) + len > UINT32_MAX) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Open log file %s for writing failed, msg=%s", pio->LogFileName,
                     "file would exceed 4 GiB");
        return 0;
    }
    uint64_t start = paxosDbNowUs();
    PaxosWriteEnd end = paxosWriteDurable(pio->paxosInstanceId, PaxosIoFile::LOG, pio->writeFd, offset, buffer, len,
                                          pio->isSync);
    if (end == PaxosWriteEnd::WRITE_FAILED) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Open log file %s for writing failed, msg=%s", pio->LogFileName, strerror(errno));
        return 0;
    }
    if (end == PaxosWriteEnd::SYNC_FAILED) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Log file %s fdatasync failed, msg=%s", pio->LogFileName, strerror(errno));
        return 0;
    }
    uint64_t took = paxosDbNowUs() - start;
    if (pio->isSync && took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:paxos instance=%d take (%llu ms) to write to disk sync.size:%uB",
                     pio->paxosInstanceId, (unsigned long long)(took / 1000), len);
    }
    // Reached only after success, so a failed write leaves both marks where they were. They are
    // set to this write's end, wherever earlier writes reached.
    pio->writeCurrentOffset = offset + len;
    pio->validSize = offset + len;
    return 1;
}

// Copies from the loaded buffer or reads through the descriptor, as isReadBuffer says. The buffer
// must have been loaded, and a range past fileSize is refused there; the descriptor path fails on
// a missing descriptor or a system error.
extern "C" int32_t paxosLogFileRead(PXLG_FILE_S *pio, uint32_t offset, void *buffer, size_t len, bool isReadBuffer)
{
    if (pio == nullptr || buffer == nullptr) {
        return 0;
    }
    if (isReadBuffer) {
        if (pio->readBuffer == nullptr || static_cast<uint64_t>(offset) + len > pio->fileSize) {
            return 0;
        }
        memcpy(buffer, pio->readBuffer + offset, len);
        return 1;
    }
    if (pio->readFd < 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Read log file %s file handle is null, msg=%s", pio->LogFileName, "no descriptor");
        return 0;
    }
    uint64_t start = paxosDbNowUs();
    if (readUpTo(pio->readFd, offset, buffer, len) < 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance=%d file read error,msg=%s.", pio->paxosInstanceId, strerror(errno));
        return 0;
    }
    uint64_t took = paxosDbNowUs() - start;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING,
                     "VORN_SLOW_PAXOS:paxos instance=%d take (%llu ms) to write to disk fread(paxosLogFileRead).size:%uB",
                     pio->paxosInstanceId, (unsigned long long)(took / 1000), static_cast<uint32_t>(len));
    }
    return 1;
}

extern "C" void paxosLogFileReadRewind(PXLG_FILE_S *pxlgFile)
{
    if (pxlgFile != nullptr) {
        pxlgFile->readCurrentOffset = 0;
    }
}

// Drops the buffer and the spans together, since the spans describe the buffer. The pointers are
// cleared, so a second call does no harm.
extern "C" void paxosFreeLogData(PXLG_FILE_S *pxlgFile)
{
    if (pxlgFile == nullptr) {
        return;
    }
    free(pxlgFile->readBuffer);
    pxlgFile->readBuffer = nullptr;
    free(pxlgFile->dataSpans);
    pxlgFile->dataSpans = nullptr;
    pxlgFile->dataSpanCount = 0;
}

// Reads the file into readBuffer at the file's own offsets and lists the parts that hold data in
// dataSpans. An empty file, or one whose size does not fit 32 bits, is refused with 1.
extern "C" int32_t paxosLoadLogData(PXLG_FILE_S *pxlgFile)
{
    if (pxlgFile == nullptr) {
        return 1;
    }
    pxlgFile->readCurrentOffset = 0;
    uint64_t start = paxosDbNowUs();
    int64_t size = paxosFileGetFileSize(pxlgFile->readFd, pxlgFile->LogFileName);
    if (size < 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance=%d get file size failed", pxlgFile->paxosInstanceId);
        size = 0;
    }
    if (size == 0 || size > 0xFFFFFFFFLL) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance=%d load log data malloc failed.", pxlgFile->paxosInstanceId);
        return 1;
    }
    // Earlier data goes first, so a failure after this point leaves the object with none.
    paxosFreeLogData(pxlgFile);
    std::vector<uint32_t> spans = dataSpansOf(pxlgFile->readFd, static_cast<uint32_t>(size));
    // Zeroed pages the holes leave untouched cost nothing until read.
    pxlgFile->readBuffer = static_cast<uint8_t *>(calloc(1, static_cast<size_t>(size)));
    // Room for at least one entry, because a file of holes alone has no spans and malloc(0) may
    // return null, which would look like a failure.
    pxlgFile->dataSpans = static_cast<uint32_t *>(malloc(std::max<size_t>(spans.size(), 1) * sizeof(uint32_t)));
    if (pxlgFile->readBuffer == nullptr || pxlgFile->dataSpans == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance=%d load log data malloc failed.", pxlgFile->paxosInstanceId);
        paxosFreeLogData(pxlgFile);
        return 1;
    }
    uint64_t end = static_cast<uint64_t>(size);
    size_t kept = 0;
    for (size_t i = 0; i + 1 < spans.size(); i += 2) {
        uint32_t a = spans[i];
        uint32_t len = spans[i + 1] - a;
        ssize_t got = readUpTo(pxlgFile->readFd, a, pxlgFile->readBuffer + a, len);
        if (got < 0) {
            PAXOS_DB_LOG(DBG_LOG_ERROR, "Paxos instance=%d load log data read all failed.", pxlgFile->paxosInstanceId);
            paxosFreeLogData(pxlgFile);
            return 1;
        }
        // The span is stored as far as it was read: if 4096 to 8192 yields only 1000 bytes, it
        // becomes 4096 to 5096, and fileSize ends up as 5096.
        pxlgFile->dataSpans[kept++] = a;
        pxlgFile->dataSpans[kept++] = a + static_cast<uint32_t>(got);
        if (static_cast<uint32_t>(got) < len) {
            // The file ends here (it shrank since its size was taken).
            end = a + static_cast<uint64_t>(got);
            break;
        }
    }
    pxlgFile->dataSpanCount = static_cast<uint32_t>(kept / 2);
    uint64_t took = paxosDbNowUs() - start;
    if (took > PAXOS_DB_SLOW_US) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "VORN_SLOW_PAXOS:paxos instance=%d take (%llu ms) to write to disk-loaddata.",
                     pxlgFile->paxosInstanceId, (unsigned long long)(took / 1000));
    }
    pxlgFile->fileSize = static_cast<uint32_t>(end);
    return 0;
}

extern "C" int32_t paxosFileRename(const char *fromName, const char *toName)
{
    if (fromName == nullptr || toName == nullptr) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Rename paxos log file name invalid args");
        return 1;
    }
    // rename() replaces the target atomically; the directory is then synced so
    // the new name survives a crash.
    if (rename(fromName, toName) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "Rename paxos log file name to %s failed, msg=%s", toName, strerror(errno));
        return 1;
    }
    // A failed sync returns 1 although the file already has its new name.
    if (paxosSyncParentDir(toName) != 0) {
        return 1;
    }
    // A move between directories changes two of them, so the old one is synced as well.
    if (dirOf(fromName) != dirOf(toName) && paxosSyncParentDir(fromName) != 0) {
        return 1;
    }
    return 0;
}

extern "C" void paxosFileClose(int fd)
{
    if (fd >= 0 && close(fd) != 0) {
        PAXOS_DB_LOG(DBG_LOG_WARNING, "paxos close log file failed, error=%s", strerror(errno));
    }
}

extern "C" void paxosFreeIndexItemInner(void *data)
{
    free(data);
}

extern "C" void paxosFreeIndexItem(void *data)
{
    if (data == nullptr) {
        return;
    }
    auto *item = static_cast<PAXOS_INDEX_ITEM_S *>(data);
    paxosListDestroy(item->subIndexList, paxosFreeIndexItemInner);
    free(item);
}

// Releases what hangs on the object but not f itself, which the caller still holds.
extern "C" void paxosFreePxlgFile(PXLG_FILE_S *f)
{
    if (f == nullptr) {
        return;
    }
    free(f->LogFileName);
    f->LogFileName = nullptr;
    // pendingValue is freed only while isPrepPackBuf is false; otherwise the pointer is just
    // dropped and prepPackBuf is freed below. The flag has to be read before it is reset.
    if (!f->isPrepPackBuf) {
        free(f->pendingValue);
    }
    f->pendingValue = nullptr;
    f->isPrepPackBuf = false;
    free(f->prepPackBuf);
    f->prepPackBuf = nullptr;
    paxosFreeLogData(f);
    paxosFileClose(f->readFd);
    paxosFileClose(f->writeFd);
    // -1 and not 0, which is a valid descriptor that a second call would close.
    f->readFd = -1;
    f->writeFd = -1;
    paxosListDestroy(f->indexList, paxosFreeIndexItem);
    f->indexList = nullptr;
}

extern "C" int32_t paxosCopyFileToDir(const char *srcPath, const char *dir)
{
    if (srcPath == nullptr || dir == nullptr) {
        return 1;
    }
    std::string base = baseOf(srcPath);
    std::string target = std::string(dir) + "/" + base;
    // Copied under a name no filter takes, then renamed: a crash never leaves a
    // half copy under the log's name.
    std::string temp = std::string(dir) + "/.cp_tmp_" + base;
    int in = open(srcPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "execute failed errno=%d.", errno);
        return 1;
    }
    // O_TRUNC clears what an interrupted copy may have left under the temporary name.
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (out < 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "execute failed errno=%d.", errno);
        close(in);
        return 1;
    }
    std::vector<uint8_t> buf(1 << 20);
    uint64_t off = 0;
    bool ok = true;
    for (;;) {
        // A source of 2.5 MiB comes as 1, 1 and 0.5 MiB, and the next read gives 0 and ends the
        // loop.
        ssize_t n = readUpTo(in, off, buf.data(), buf.size());
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        if (!paxosWriteAllAt(out, off, buf.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
        off += static_cast<uint64_t>(n);
    }
    // The content must be on disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (ok && fsync(out) != 0) {
        ok = false;
    }
    int err = errno;
    close(in);
    close(out);
    if (!ok || paxosFileRename(temp.c_str(), target.c_str()) != 0) {
        PAXOS_DB_LOG(DBG_LOG_ERROR, "execute failed errno=%d.", err);
        unlink(temp.c_str());
        return 1;
    }
    return 0;
}
