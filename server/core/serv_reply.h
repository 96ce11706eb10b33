// Answers to client requests: the result code answer, the OK answer and the
// error answer (message opcode 47). Every helper consumes the request message,
// also when it fails, so no request is answered twice.
#ifndef VORN_SERVER_CORE_SERV_REPLY_H
#define VORN_SERVER_CORE_SERV_REPLY_H

#include "platform/types.h"

s32 servReplyErrorMsg(void *msg, s32 code);
s32 servReplyOkMsg(void *msg);
s32 servReplyProcessResult(s32 code, void *msg, u64 opcode);

#endif
