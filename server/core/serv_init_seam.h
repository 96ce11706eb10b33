// Test seam of the init table: runs another table in place of the real one.
#ifndef VORN_SERVER_CORE_SERV_INIT_SEAM_H
#define VORN_SERVER_CORE_SERV_INIT_SEAM_H

#include "server/core/serv_flow_step.h"

// A null table restores the real one.
void setVornServInitTableForTest(const ServFlowStep *table, u32 rowNum);

#endif
