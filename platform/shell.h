// Shell command lines and the platform's system-call device. Command lines run
// through "/bin/sh -c"; a line that chains commands (";" before the end, "||") is
// refused before any child starts. Anything holding outside data runs through
// the argument-vector runner __zul_execv (platform/file_cmd.h) instead.
#ifndef VORN_PLATFORM_SHELL_H
#define VORN_PLATFORM_SHELL_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Runs the command line with /bin/sh and waits; the raw wait status, or -1 for
// a null or refused command or when the child cannot be started or waited for.
s32 ZULT_system(const char *command);
// -1 for a null command, else ZULT_system.
s32 ZULT_Execute(const char *command);

// 1 when the text holds a character a shell would act on
// (! " $ & ' ( ) * ; < > ? [ \ ] ` { | } ~ or a newline), else 0 (also for null).
s32 __zulusr_has_illegal_args(const char *text);
// 1 when text holds anything but letters, digits, ".", "/" and ":"; 0 otherwise
// and for null. The first argument is not read.
s32 __zulusr_has_illegal_ips(const char *ignored, const char *text);

// Issues request on "/proc/zul/syscall" with argument; 0 on success, else -1.
s32 ZULT_SysCall(s32 request, void *argument);

#ifdef __cplusplus
}
#endif

#endif
