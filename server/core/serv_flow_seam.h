// Test seam of the start-work flows: run injected tables in place of the real
// ones and reset the flow registers between tests.
#ifndef VORN_SERVER_CORE_SERV_FLOW_SEAM_H
#define VORN_SERVER_CORE_SERV_FLOW_SEAM_H

#include "server/core/serv_flow_step.h"

// The run-mode value that names the separated-deployment recovery flow here.
constexpr u32 VORN_SEAM_RECOVER_FLOW = 100;
// The control flows: 0 the 11-row flow, 1 the 9-row mirror flow, 2 the 6-row
// separated recovery flow.
void setVornStartFlowForTest(u32 runMode, const ServFlowStep *flow, u32 stepNum);
void setVornDbCtrlFlowForTest(u32 which, const ServPriFlowStep *flow, u32 stepNum);
// The flow the last selection chose.
void getVornSelectedFlowForTest(const ServFlowStep **flow, u32 *stepNum);
// Real tables back, registers to their start values.
void resetVornServFlowForTest();

#endif
