// Request control: cycle control (switched by the monitor, ended by a timer)
// and current control (switched from the NVRAM fill ratio) hold back new write
// requests.
#ifndef VORN_SERVER_CORE_REQ_CTRL_H
#define VORN_SERVER_CORE_REQ_CTRL_H

#include "platform/types.h"

constexpr u16 VORN_CYCLE_CTRL_REQ = 1;
constexpr u16 VORN_CUR_CTRL_REQ = 2;
constexpr u32 VORN_INVALID_TIMER_ID = 0xFFFFFFFF;
constexpr u32 VORN_CYCLE_CTRL_TIMER_VALUE = 5;

typedef bool (*VornReqCtrlTest)(s32 dbId);
struct VornReqCtrlStrategy {
    u64 bit;
    VornReqCtrlTest test;
    char name[32];
};
extern const VornReqCtrlStrategy g_vornServReqCtrlStrategy[2];

s32 initVornReqCtrlMode();
s32 finiVornReqCtrlMode();
bool isVornServNeedCtrlReq(s32 dbId);
bool isNeedCycleCtrlReq(s32 dbId);
bool isNeedCurCtrlReq(s32 dbId);
s32 startCycleReqCtrl();
s32 stopCycleReqCtrl();
void startCurReqCtrl(u16 maxNum);
void stopCurReqCtrl();
void handleCurReqCtrl(u16 maxNum);
void clearVornServReqCtrlInfo();
void addVornServReqCtrlInfo(u16 bits);
void delVornServReqCtrlInfo(u16 bits);
u16 getVornReqCtrlInfo();
bool checkReqCtrlInfo(u16 bits);
void setCurReqCtrlMaxNum(u16 maxNum);
u16 getCurReqCtrlMaxNum();
s32 getCycleReqCtrlnfo(s32 dbId, u64 *curVersion, u64 *cycleStart, u16 *allowance);
s32 startCycleReqCtrlTimer();
s32 stopCycleReqCtrlTimer();
void cycleReqCtrlTimeout(void *arg, u32 timerId);
u32 getCycleReqCtrlTimerId();

#endif
