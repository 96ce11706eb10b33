// Test seam of the monitor adaptor: start from the cluster information of a
// freshly initialised server.
#ifndef VORN_SERVER_CORE_MON_ADAPTOR_SEAM_H
#define VORN_SERVER_CORE_MON_ADAPTOR_SEAM_H

#include "server/core/mon_types.h"

void resetVornClsInfoForTest();
// Stores a whole cluster information record as a configure would.
void setVornClsInfoForTest(const MON_VORN_CLS_INFO_S *info);

#endif
