// File commands of the platform layer: copy, remove, pack, touch, move and make
// directories by running the system's tools with an argument vector (no shell,
// no path search), so that no path can change what is run.
#ifndef VORN_PLATFORM_FILE_CMD_H
#define VORN_PLATFORM_FILE_CMD_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Output redirection of __zul_execv.
#define ZULT_EXEC_OUT_STDOUT 0
#define ZULT_EXEC_OUT_STDERR 1
#define ZULT_EXEC_OUT_BOTH 2

// Runs argv[0] with argv in a child and waits; the raw wait status, or -1 when
// argv or argv[0] is null, or the child cannot be started or waited for. With
// an output path (opened write-only, non-blocking), type 0 sends standard output
// there, 1 standard error, 2 both; other types leave both alone. A child whose
// exec fails ends with status 127.
s32 __zul_execv(char **argv, const char *outputPath, s32 outputType);

// Each returns 0 when the tool exits with status 0, else -1. Paths must have a
// base name shorter than 256 and a directory part shorter than 4097 characters.
s32 ZULT_CmdCp(const char *source, const char *dest, s32 ignored);
s32 ZULT_CmdRm(const char *path, s32 ignored);
// unpack non-zero: extract archive into directory other; 0: pack other into archive.
s32 ZULT_CmdTar(const char *archive, const char *other, s32 unpack);
s32 ZULT_CmdTouch(const char *path);
s32 ZULT_CmdMv(const char *source, const char *dest, s32 ignored);
// 0 at once when the directory exists, else "mkdir -p".
s32 ZULT_CmdMkdir(const char *path);

#ifdef __cplusplus
}
#endif

#endif
