// Small file helpers of the server and its private information log, a short
// text file of notable events kept beside the single-instance lock.
#ifndef VORN_SERVER_CORE_VORN_FILE_UTIL_H
#define VORN_SERVER_CORE_VORN_FILE_UTIL_H

#include "platform/types.h"

#define VORN_TMP_DIR "/ORX/data/Infrastructure/vorn/tmp/"
#define VORN_INFO_USER_LOG "/ORX/data/Infrastructure/vorn/tmp/vorn_info_user_log"
// Longest path vornMkdir accepts.
constexpr u32 VORN_MKDIR_PATH_MAX = 255;
// The information log starts afresh beyond this size.
constexpr u64 VORN_INFO_LOG_MAX_SIZE = 2048;

void judgeAndRmFile(const char *path);
s32 vornMkdir(const char *path);
s32 vornChmod(const char *path);
// Removes a path and everything below it without following links; 0 or -1.
s32 vornRemoveTree(const char *path);
s32 generateRandomNum(u32 *out);
// Cuts text in place at the delimiters and stores at most slotNum tokens in
// slots, in order. The number of tokens stored, or -1 when a slot or argument
// is missing or the text holds more tokens than slots (the first slotNum are
// stored then).
s32 split(char **slots, u32 slotNum, char *text, const char *delimiters);

s32 initVornLog();
s32 finiVornLog();
void vornLogInfo(const char *function, s32 line, const char *format, ...) __attribute__((format(printf, 3, 4)));
#define VORN_INFO_LOG(...) vornLogInfo(__func__, __LINE__, __VA_ARGS__)

#endif
