// Test seam of the monitor adaptor: start from the cluster information of a
// freshly initialised server.
#ifndef VORN_SERVER_CORE_MON_ADAPTOR_SEAM_H
#define VORN_SERVER_CORE_MON_ADAPTOR_SEAM_H

void resetVornClsInfoForTest();

#endif
