/*
 * The NAS services the SMB2 patch calls, from three modules of the array's file
 * service: the log facility (nas_klog), memory (nas_mem) and the file-system
 * view (nas_proto_vfs). Their stand-ins are the modules of the same names here.
 */
#ifndef NAS_H
#define NAS_H

#include "kernel_patches/env/kp_env.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Log levels of nas_log: the higher, the more important. */
enum { NAS_LOG_DEBUG = 1, NAS_LOG_INFO = 2, NAS_LOG_WARN = 3, NAS_LOG_ERROR = 4 };

/* nas_klog: a line is written when its level is at least gLevel (gDebugLevel for
 * debug lines); rate limiting applies to levels up to gLogRateLimitLevel while
 * gLogRateLimitSwitch is on; gPrintMod non-zero copies failure lines to the
 * console. */
void nas_log(u32 level, const char *tag, const char *func, u32 line, const char *fmt, ...)
	__attribute__((format(printf, 5, 6)));
void nas_console_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
bool naslog_func_debug_flag(const char *func);
extern u32 gLevel;
extern u32 gDebugLevel;
extern u32 gPrintMod;
extern u32 DebugHeadLevel;
extern u32 gLogRateLimitSwitch;
extern u32 gLogRateLimitLevel;

/* nas_mem */
void *nas_mem_zalloc(u32 size);
void nas_mem_free(void *p);
extern u32 g_nasMemFailAt; /* logic tests: when n, the n-th allocation from now fails */

/* nas_proto_vfs: the name of a directory entry, or NULL. */
struct nas_entry {
	u64 number;
	char name[64];
};
const char *nas_entry_name_get(const struct nas_entry *entry);

#ifdef __cplusplus
}
#endif

#endif
