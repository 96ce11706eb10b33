// The server's process-wide registers: state, role, run mode, full-run-mode
// flag and supported features, and the admission gate of client messages.
#ifndef VORN_SERVER_CORE_SERV_STATE_H
#define VORN_SERVER_CORE_SERV_STATE_H

#include "platform/types.h"
#include "server/core/mon_types.h"
#include "server/proto/vorn_msg_code.h"

typedef enum {
    VORN_INIT_STATE = 1,
    VORN_READY_STATE = 2,
    VORN_NORMAL_STATE = 3,
    VORN_ABNORMAL_STATE = 4,
    VORN_CONFIG_STATE = 5,
    VORN_UPGRADE_STATE = 6,
} VORN_SERV_STATE_E;

typedef enum {
    VORN_MASTER_ROLE = 1,
    VORN_SLAVE_ROLE = 2,
    VORN_STANDBY_ROLE = 3,
} VORN_SERV_ROLE_E;

typedef enum {
    VORN_RUN_MODE_DISK = 0,
    VORN_RUN_MODE_WRITE_THROUGH = 1,
    VORN_RUN_MODE_WRITE_BACK = 2,
    VORN_RUN_MODE_WRITE_BACK_RENEW = 3,
    VORN_RUN_MODE_MIRROR_WRITE_BACK = 4,
    VORN_RUN_MODE_SEPARATE = 5,
    VORN_RUN_MODE_CONVERT_SEPARATE = 6,
    VORN_RUN_MODE_NONE = 7,
} VORN_RUN_MODE_E;


// Features this server supports: shared storage, NVRAM, separated deployment,
// SQLite CRC check.
constexpr u64 VORN_SERV_SUPPORT_FEATURE = 30;
// Admission results.
constexpr s32 VORN_ADMIT_NOT_WORKING = VORN_ERR_NOT_WORKING;
constexpr s32 VORN_ADMIT_NOT_MASTER = VORN_ERR_NOT_MASTER;

// Exported to the consensus library and the monitor client library.
extern "C" {
u16 getVornServState(void);
bool isVornServOnUpgrade(void);
}

s32 initServStateModule();
s32 destoryServStateModule();
void setVornServState(u32 state);

void setVornServRole(u32 role);
u16 getVornServRole();
void assignVornServRole(u16 masterNid, u16 slaveNid);
void assignServRoleWithMasterId(u16 masterNid);
s32 setVornServSlaveRole();
s32 setVornServStandbyRole();

void setVornServRunMode(u32 mode);
u32 getVornServRunMode();
void setVornServFullRunMode(u8 flag);
u8 getVornServFullRunMode();

s32 initVornServerFeature();
s32 destoryServerFeature();
void getServerSupportFeature(u64 *out);
bool checkStartWorkFeature(u64 bits);
bool isStartFeatureIncludeShareStor();
bool isStartFeatureIncludeNvram();
bool isStartFeatureIncludeSepDeploy();
bool isStartFeatureIncludeCrc();
bool checkStartFeatureIsShareStor();
s32 querySrcStartWorkFeature(u64 *out);

s32 checkVornMasterState(u64 opcode);

#endif
