// The manager's readiness: 0 init (neither read nor written), 1 recovering
// (read only), 2 normal. Written only by the manager's flows, read by the
// request checks without a lock. Apart from the status, the manager can be
// closed for a cause (its metadata database is gone while real databases
// remain): then every virtual request is answered busy at once, not re-tried.
#ifndef VORN_SERVER_VIRTUAL_VIR_MANAGER_STATUS_H
#define VORN_SERVER_VIRTUAL_VIR_MANAGER_STATUS_H

#include "platform/types.h"

enum VirManagerStatus : u16 {
    VIR_MANAGER_STATUS_INIT = 0,
    VIR_MANAGER_STATUS_RECOVER = 1,
    VIR_MANAGER_STATUS_NORMAL = 2,
};

s32 setVirManagerStatusInit();
s32 setVirManagerStatusRecover();
s32 setVirManagerStatusNormal();
u16 getVirManagerStatus();
bool isVirManagerCanRead();
bool isVirManagerCanWrite();

void setVirManagerClosed(bool closed);
bool isVirManagerClosed();

#endif
