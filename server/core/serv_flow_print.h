// Whether the start-work flows write their progress lines. Printing is on at
// start and whenever a flow turns it on; each start of work asks a token
// bucket (3000 s, refilled by the second; a start takes 600), so a server
// that restarts its work in a loop writes them about once in ten minutes.
#ifndef VORN_SERVER_CORE_SERV_FLOW_PRINT_H
#define VORN_SERVER_CORE_SERV_FLOW_PRINT_H

#include "platform/types.h"

s32 initVornStartWorkPrint();
s32 finiVornStartWorkPrint();
void updateVornStartWorkPrintFlag();
void vornStartWorkCanPrint();
bool isVornStartWorkCanPrint();
// Printing on and the bucket full again, as at start.
void resetVornStartWorkPrintForTest();

#endif
