// Remote process messages: requests, replies and one-way sends between the
// processes of the cluster, addressed by node id, sid and module id.
//
// A message is a library buffer; the pointer the caller holds is the payload
// and the head lives in front of it. Every accepted send with an
// acknowledgement function gets exactly one call of that function on a library
// thread: result 0 with the answer, or RPM_ACK_TIMEOUT with a message that
// carries the original head and opcode and no payload. A refused send never
// calls back. The acknowledgement function owns the message it gets, and a
// request handler owns each request it gets.
//
// A request addressed to a module id nobody registered, or to a sid where no
// process listens, gets no answer: the sender sees the time-out.
#ifndef VORN_OUTSIDE_NODEFABRIC_RPM_H
#define VORN_OUTSIDE_NODEFABRIC_RPM_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Largest payload of one message.
#define RPM_MAX_MSG_LEN (64u * 1024u * 1024u)
#define RPM_ACK_OK 0
#define RPM_ACK_TIMEOUT 1
// Time-out used when a head gives 0.
#define RPM_DEFAULT_TIMEOUT 8u
// Control opcode: reread the node configuration and fault rules.
#define RPM_CONTROL_RELOAD 1u

typedef struct {
    u16 sNid;
    u16 sSid;
    u16 sPid;
    u16 dNid;
    u16 dSid;
    u16 dPid;
    u32 msgTimeOut;  // seconds
    u64 opCode;
    u32 msglen;
    u32 priority : 8;
    u32 attr : 24;
    u64 epoch;
    u16 msgVersion;
    u16 reserve[3];
} RPM_HEAD_INFO_S;

typedef struct {
    u64 rpmOpCode;
    u32 rpmLen;
    u16 sNid;
    u16 sSid;
    u16 sPid;
    u16 dNid;
    u16 dSid;
    u16 dPid;
    u16 version;
    u16 reserve[3];
} RPM_INFO_S;

typedef struct {
    char arraySn[32];
} SITE_NAME_S;

typedef void (*RPM_ACK_FUNC)(s32 result, void *ackMsg, void *context);

typedef struct {
    RPM_ACK_FUNC handleMsgAckFunc;
    void *pAsynContext;
} ASYNC_RPM_CONTEXT_S;

typedef void (*RPM_HANDLE_FUNC)(void *msg);

// Starts the process's messaging: binds this process's socket and starts the
// library threads. queueSize bounds the requests waiting for their handler.
// Calling it again after success changes nothing and returns 0.
s32 initRemoteProcessMsgClientWithQueueSize(u32 queueSize);
// Stops the threads and closes the sockets (for tools and tests).
void finiRemoteProcessMsgClient(void);

// Asks for a fixed sid before the messaging starts; without it a process gets
// the first free sid from RPM_FIRST_CLIENT_SID upwards (below
// NODE_CONFIG_MAX_SID), so that many such processes run on a node at once.
s32 rpmRequestLocalSid(u16 sid);
#define RPM_FIRST_CLIENT_SID 100u

// Why the last start of this process's messaging failed: 0 when it did not,
// RPM_START_NO_FREE_SID when it asked for no fixed sid and every sid it may
// take was in use, -1 for any other reason (the log names it).
#define RPM_START_NO_FREE_SID 1
s32 rpmLastStartResult(void);

s32 registerRPMHandleFuncByPID(u16 pid, RPM_HANDLE_FUNC func);
s32 unRegisterRPMHandleFuncByPID(u16 pid);

void *allocRemoteProcessMsg(u32 len);
void freeRemoteProcessMsg(void *msg);

s32 getRpmInfo(void *msg, RPM_INFO_S *info);
s32 getRPMSiteInfoFromRpmMsg(void *msg, SITE_NAME_S *site);
s32 rpmGetLocalSiteInfo(SITE_NAME_S *site);
s32 setRpmOpcode(void *msg, u64 opcode);
s32 setRpmAttr(void *msg, u32 attr);
s32 copyRpmHead(void *newMsg, void *oldMsg, u32 len);

// The library owns msg from the call on, whatever the result. The source node
// and sid of the head are replaced by this process's own.
s32 sendRemoteProcessMsg(RPM_HEAD_INFO_S *head, void *msg, ASYNC_RPM_CONTEXT_S *context);
s32 sendRemoteProcessMsgWithSite(SITE_NAME_S *site, RPM_HEAD_INFO_S *head, void *msg,
                                 ASYNC_RPM_CONTEXT_S *context);
// Sends a request and waits on the calling thread for its answer (a handler
// or an acknowledgement call back may wait too). 0 when the send was
// accepted, with *ackResult and *ackMsg as an acknowledgement call back would
// get them (the caller frees *ackMsg); -1 when it was refused, with nothing
// to free.
s32 sendRemoteProcessMsgSync(RPM_HEAD_INFO_S *head, void *msg, s32 *ackResult, void **ackMsg);
// Each destination process has a bounded queue of frames; a send finding it
// full is refused (-1, no call back). The caller may wait for room and send
// again: 0 when there is room, 1 when timeoutMs passed first, -1 for a bad
// address.
s32 rpmWaitSendRoom(u16 nid, u16 sid, u32 timeoutMs);
// Answers a request; the library owns both messages from the call on.
s32 replyAsycRpmACK(void *reqMsg, void *replyMsg, u32 len);
s32 replyAsycRpmACKWithSite(SITE_NAME_S *site, void *reqMsg, void *replyMsg, u32 len);

// Fault injection for tests and the launcher: replaces the rules of this
// process (text format as in the fault_rules file); NULL or "" clears them.
s32 rpmSetFaultRules(const char *rules);
// Rereads the node configuration and the fault rules file.
s32 rpmReloadNodeConfig(void);
// Asks the process (nid, sid) to reread its configuration: a control message.
s32 rpmSendReloadControl(u16 nid, u16 sid);

#ifdef __cplusplus
}
#endif

#endif
