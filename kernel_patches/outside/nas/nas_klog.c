/* nas_klog: the NAS log facility (stand-in). Lines go to the kernel log, or to
 * the logic test's log through DBG_Log. */
#include "kernel_patches/outside/nas/nas.h"
#include "kernel_patches/outside/kservices/kservices.h"

u32 gLevel = NAS_LOG_INFO;
u32 gDebugLevel = NAS_LOG_DEBUG;
u32 gPrintMod;
u32 DebugHeadLevel;
u32 gLogRateLimitSwitch = 1;
u32 gLogRateLimitLevel = NAS_LOG_ERROR;
EXPORT_SYMBOL_GPL(gLevel);
EXPORT_SYMBOL_GPL(gDebugLevel);
EXPORT_SYMBOL_GPL(gPrintMod);
EXPORT_SYMBOL_GPL(DebugHeadLevel);
EXPORT_SYMBOL_GPL(gLogRateLimitSwitch);
EXPORT_SYMBOL_GPL(gLogRateLimitLevel);

/* The function whose lines are always written (empty: none). */
static char s_debug_func[64];

#ifdef __KERNEL__
module_param_string(debug_func, s_debug_func, sizeof(s_debug_func), 0644);
MODULE_LICENSE("GPL");
#endif

/* The log module id the file service's lines carry in the array's log. */
#define NAS_LOG_MID 900

void nas_log(u32 level, const char *tag, const char *func, u32 line, const char *fmt, ...)
{
	char text[320];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	DBG_Log(NAS_LOG_MID, level, func, line, 0, "[%s] %s", tag, text);
}
EXPORT_SYMBOL_GPL(nas_log);

void nas_console_print(const char *fmt, ...)
{
	char text[320];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	DBG_Print("%s\n", text);
}
EXPORT_SYMBOL_GPL(nas_console_print);

bool naslog_func_debug_flag(const char *func)
{
	return s_debug_func[0] != '\0' && strcmp(s_debug_func, func) == 0;
}
EXPORT_SYMBOL_GPL(naslog_func_debug_flag);

/* For logic tests: the function whose lines are always written. */
void nas_klog_set_debug_func(const char *func);
void nas_klog_set_debug_func(const char *func)
{
	snprintf(s_debug_func, sizeof(s_debug_func), "%s", func);
}
