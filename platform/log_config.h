// Line formats of the logging service's configuration files.
#ifndef VORN_PLATFORM_LOG_CONFIG_H
#define VORN_PLATFORM_LOG_CONFIG_H

#include "platform/types.h"

namespace vorn::logsvc {

inline constexpr char kGidPrintLimitConf[] = "/ORX/conf/gid_print_limit.conf";
inline constexpr char kPidObsoleteConf[] = "/ORX/conf/pid_obsolete.conf";
inline constexpr char kGidOfPidConf[] = "/ORX/conf/gid_of_pid.conf";
inline constexpr char kSavedGidConf[] = "/startup_disk/conf/conf_local/gid_log_ratelimit.conf";
inline constexpr char kSavedLevelConf[] = "/startup_disk/conf/conf_local/pid_log_level.conf";
inline constexpr char kShmConfig[] = "/dev/shm/dbglog.cfg";

// "gid=%u,num=%u,interval=%u,burst=%u,resume=%u", or its first three fields
// (burst 0, resume 86400); gid 0 and 0xFFFFFFFF are refused.
struct GidLine {
    u32 gid;
    u32 num;
    u32 interval;
    u32 burst;
    u32 resume;
};
bool parseGidLine(const char *line, GidLine *out);

// After commas become blanks: "pid=%u pid_name=%31s gid=%u" (gid not 0),
// "pid=%u pid_name=%31s" or "pid=%u gid=%u"; pid never 0. name is empty and
// gid 0 when the line has none.
struct PidLine {
    u32 pid;
    char name[32];
    u32 gid;
};
bool parsePidLine(const char *line, PidLine *out);

// After commas become blanks: "pid=%u level=%u" with pid not 0.
struct LevelLine {
    u32 pid;
    u32 level;
};
bool parseLevelLine(const char *line, LevelLine *out);

}  // namespace vorn::logsvc

#endif
