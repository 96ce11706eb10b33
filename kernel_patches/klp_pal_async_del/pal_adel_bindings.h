/* The names of pal that the shared delete-task code (pal_adel_task.h) calls;
 * a patch including it lists them in its KP_BINDINGS. */
#ifndef PAL_ADEL_BINDINGS_H
#define PAL_ADEL_BINDINGS_H

#define PAL_ADEL_TASK_BINDINGS(X)                                                    \
	X(g_palFlowPrint)                                                           \
	X(g_adelInfo)                                                               \
	X(asyncDelTaskNewSteps)                                                     \
	X(g_palRestrictTaskQuery)                                                   \
	X(getRelRescueTask)                                                         \
	X(putRelRescueTask)                                                         \
	X(getRelRescueScanDirFileRate)                                              \
	X(printId)                                                                  \
	X(printTime)

#endif
