// New client serial ids of this process: node and sid of the server, local
// time and a counter that never repeats within a second (makeVornSeriId).
#ifndef VORN_SERVER_CORE_SERI_ID_GEN_H
#define VORN_SERVER_CORE_SERI_ID_GEN_H

#include "server/proto/seri_id.h"

void generateVORNSeriId(VornSeriId *id);

#endif
