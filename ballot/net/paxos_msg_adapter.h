// The library's contact with the node message library: module 1037, the map
// from cluster id to local instance id that routes received messages, sending
// one message to one node, and releasing received messages.
#ifndef VORN_BALLOT_PAXOS_MSG_ADAPTER_H
#define VORN_BALLOT_PAXOS_MSG_ADAPTER_H

#include <stdint.h>

#include "ballot/paxos.h"
#include "outside/keltmsg/keltmsg.h"

typedef void (*PAXOS_MSG_RECEIVE_FUNC)(int32_t paxosInstanceId, void *data, uint32_t size);

int32_t registerPaxosMsgCb(PAXOS_MSG_RECEIVE_FUNC func);
int32_t unregisterPaxosMsgCb(void);
int32_t paxosMsgInit(int32_t paxosInstanceId, uint32_t clusterId);
void paxosMsgDestroy(uint32_t clusterId, int32_t paxosInstanceId);
// The instance id the map routes clusterId's messages to; 0 (never an
// instance id) when the cluster id is not registered.
int32_t paxosMsgHolderOf(uint32_t clusterId);
int32_t paxosMsgSend(PAXOS_NODE_MSG_INFO_S *srcInfo, PAXOS_NODE_MSG_INFO_S *destInfo, void *data, uint32_t size);
void paxosMsgFree(void *data);
void KELT_MODULE_MSG_CB(KELT_MESSAGE *msg);
// The transport's source of a message received here (data as handed on): the
// node, the process (sid) and the module the sending process named.
PAXOS_NODE_MSG_INFO_S paxosMsgSource(const void *data);

#endif
