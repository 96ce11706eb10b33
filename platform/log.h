// Logging service: DBG_Log writes one line to the system log when the module's
// level and rate-limit group let the message through.
#ifndef VORN_PLATFORM_LOG_H
#define VORN_PLATFORM_LOG_H

#include <pthread.h>

#include "platform/log_line.h"
#include "platform/rbtree.h"
#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// The shared default record, the first 16 bytes of "/dev/shm/dbglog.cfg",
// mapped by every process of the product. Host byte order.
#define DBG_LOG_CFG_MAGIC 0x78abc001U
#define DBG_LOG_CFG_SIZE 16
typedef struct tagDbgLogConfig {
    u32 magic;
    u8 level;          // default level of modules whose own level is 0
    u8 reserved[3];
    u8 unused[8];
} DbgLogConfig;

// Argument record of the level device "/proc/zul/log_level".
typedef struct tagDbgLevelIoctl {
    u32 pid;
    u8 level;
    u32 count;
    void *array;
} DbgLevelIoctl;

#define DBG_IOCTL_GET_LEVEL 801
#define DBG_IOCTL_SET_LEVEL 802
#define DBG_IOCTL_GET_PID_NUM 803
#define DBG_IOCTL_GET_ALL_LEVEL 804
#define DBG_IOCTL_SAVE_LEVEL 805

#define DBG_GID_ALL 0xFFFFFFFFU
#define DBG_PID_NAME_LEN 32

typedef struct tagDbgGidConf DbgGidConf;

// One log module ("pid"), kept in a tree ordered by pid.
typedef struct tagDbgPidConf {
    struct rb_node node;
    u32 pid;
    u8 level;                 // last level read from or written to the device
    DbgGidConf *gidConf;      // rate-limit group, null: not limited
    char name[DBG_PID_NAME_LEN];
} DbgPidConf;

// One rate-limit group ("gid"), kept in a tree ordered by gid. The counters
// change only under lock. Times are monotonic seconds, 0 meaning "none".
struct tagDbgGidConf {
    struct rb_node node;
    u32 gid;
    pthread_spinlock_t lock;
    u32 interval;     // window length in days; 0 switches the limit off
    u32 baseCount;    // count as read from the default files
    u32 count;        // messages allowed per window
    u32 printed;
    u32 suppressed;
    u32 burst;        // extra messages once the count is used up
    u32 resume;       // seconds after the first burst message before a refill
    u32 burstLeft;
    u64 burstStart;
    u64 windowStart;
    u64 lastPrint;
};

extern DbgLogConfig *g_pstUsrDbgConfig;
extern int iFd_log_level;
extern const char *g_aszLogLevelName[DBG_LOG_BUTT];

DbgLogConfig *DBG_GetLogConfig(void);
const char *DBG_GetLevelName(u8 level);
int DBG_SetDefLogLevel(u8 level);
u32 DBG_GetPidLevel(u32 pid);
int DBG_SetPidLevel(u32 pid, u8 level);
int DBG_GetAllPidLevel(void *array, u32 count);
u32 ZULT_get_num_of_pid(void);
int ZULT_save_log_level(void);
const char *DBG_GetPidName(u32 pid);
void DBG_SetPidName(u32 pid, const char *name);
int save_pid_log_level(void);

int ZULT_set_log_num_interval(u32 gid, u32 count, u32 interval);
int ZULT_get_log_num_interval(u32 gid, u32 *count, u32 *interval);
int ZULT_set_log_ratelimit(u32 gid, u32 multiple);
void ZULT_reset_log_ratelimit(void);
void ZULT_loglimit_init(void);
int ZULT_save_log_ratelimit(void);

// Building blocks. add_* insert a record allocated by the caller with malloc
// (-22 and the record freed when the key exists); search_* return the record
// or null. replace_or_add_pid applies one module line: adds the module when
// unknown (with name, may be null), links it to gid when gid is not 0.
int add_pid_conf(DbgPidConf *conf);
DbgPidConf *search_pid_conf(u32 pid);
int add_gid_conf(DbgGidConf *conf);
DbgGidConf *search_gid_conf(u32 gid);
int replace_or_add_pid(u32 pid, const char *name, u32 gid);
// Readers of one file: module lines, level lines, group lines.
int read_pid_conf(const char *path);
int read_log_level_conf(const char *path);
int read_gid_conf(const char *path);
// Reads the module files and the saved levels.
void load_pid_conf(void);
void initialize_zul_debug(void);
void zul_debug_module_init(void);

#ifdef __cplusplus
}
#endif

#endif
