// Node messages: a 12-byte address header followed by the payload, sent to a
// module id of a process on a node over the cluster transport. The receiver
// gets the sender's node id and sid from the transport, not from the bytes
// the sender wrote.
#ifndef VORN_OUTSIDE_KELTMSG_KELTMSG_H
#define VORN_OUTSIDE_KELTMSG_KELTMSG_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KELT_MSG_HEAD_LEN 12u

// The address header; each field a u16 in host byte order.
typedef struct {
    u16 sNid;
    u16 sSid;
    u16 sPid;
    u16 dNid;
    u16 dSid;
    u16 dPid;
} KELT_MESSAGE;

// First payload byte of a message.
#define KELT_MSG_DATA(msg) ((void *)((u8 *)(msg) + KELT_MSG_HEAD_LEN))

// Receives one message, which it then owns (release with messageFree). It
// runs on the thread that reads the process's messages, and no other thread
// takes over reading meanwhile: it queues the message for threads of its
// own and returns, never waiting for anything that comes over the network.
typedef void (*KELT_RECV_FUNC)(KELT_MESSAGE *msg);

// Starts this process's messaging as process `sid` of node `nodeId`; the node
// id must be the configured one. Again after success: 0 when the sid agrees.
s32 messageInit(u16 nodeId, u16 sid);
s32 registerPid(u16 pid, KELT_RECV_FUNC func);
s32 unRegisterPid(u16 pid);
// A message of length bytes counted from the start of the header (zeroed);
// NULL below 12 bytes or above the frame limit.
KELT_MESSAGE *messageAlloc(u32 length);
// The library owns msg from the call on, whatever the result. 0 = accepted.
s32 messageSend(KELT_MESSAGE *msg);
s32 messageFree(KELT_MESSAGE *msg);
s32 setMessagePriority(KELT_MESSAGE *msg, u32 priority);
// Length of a message, header included; 0 for something that is not one.
u32 getMessageLength(KELT_MESSAGE *msg);

#ifdef __cplusplus
}
#endif

#endif
