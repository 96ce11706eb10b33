// Test seam of the manage-message service: the add to the conflict queue can
// be replaced, so a test can make that queue refuse a busy record.
#ifndef VORN_SERVER_CORE_SERV_MANAGE_SEAM_H
#define VORN_SERVER_CORE_SERV_MANAGE_SEAM_H

#include "outside/nodefabric/cluster_queue.h"
#include "platform/types.h"

using VornManageQueueAddFn = s32 (*)(CLUSTER_QUEUE_S *queue, void *item);
// Null restores the queue's own add.
void setVornManageConflictAddForTest(VornManageQueueAddFn add);

#endif
