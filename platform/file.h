// File functions of the platform layer: thin wrappers over the C library's file
// calls, a line reader, a file copy and record locks. Every descriptor they open
// is close-on-exec. Failures are reported to the system log.
#ifndef VORN_PLATFORM_FILE_H
#define VORN_PLATFORM_FILE_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Lock request of ZULT_LockFile / ZULT_UnLockFile.
// type: 0 shared, waiting; 1 exclusive, waiting; 2 shared, trying once;
// 3 exclusive, trying once. len 0 covers the range up to the end of the file.
typedef struct tagZultFileLock {
    u64 type;
    u64 start;
    u64 len;
} ZultFileLock;

#define ZULT_LOCK_SHARED_WAIT 0
#define ZULT_LOCK_EXCL_WAIT 1
#define ZULT_LOCK_SHARED_TRY 2
#define ZULT_LOCK_EXCL_TRY 3

// Longest path ZULT_open accepts, and the file-command limits: a base name
// shorter than 256 characters, a directory part shorter than 4097.
#define ZULT_PATH_MAX 4096
#define ZULT_NAME_MAX 255

// Opens path after resolving it; O_CLOEXEC is always added. A path whose last
// component does not exist yet (to be created) is opened in its resolved
// directory; a missing directory fails with errno ENOENT. -1 on failure.
s32 ZULT_open(const char *path, s32 flags, u32 mode);
s32 ZULT_close(s32 fd);
s32 ZULT_sync(s32 fd);
s64 ZULT_lseek(s32 fd, u64 offset, s32 whence);
s32 ZULT_read(s32 fd, void *buffer, u32 size);
s32 ZULT_write(s32 fd, const void *data, u32 length);
// 0 when the access test passes (mode 0: the file exists), else -1.
s32 ZULT_access(const char *path, s32 mode);

// Reads one line (newline kept) of at most length - 1 bytes, dropping carriage
// returns, and terminates it. Null for a null buffer, a length below 2, or end
// of file before any byte other than a carriage return. Longer lines come back
// in pieces on successive calls.
char *ZULT_readline(s32 fd, char *buffer, s32 length);

// Copies source to dest (created with mode 0600, truncated). 0 or -1.
s32 ZULT_copy(const char *source, const char *dest);

// 0 when the base name is shorter than 256 characters and the directory part
// shorter than 4097, else -1.
s32 ZULT_name_lenth_check(const char *path);

// Record locks (fcntl) over [start, start + len). 0 or -1.
s32 ZULT_LockFile(s32 fd, const ZultFileLock *lock);
s32 ZULT_UnLockFile(s32 fd, const ZultFileLock *lock);

#ifdef __cplusplus
}
#endif

#endif
