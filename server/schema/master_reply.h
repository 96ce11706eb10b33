// The answer servers give the master's coordination messages (the steps of
// an import, the stop, start and restart of an instance, the fetch and
// restore of the configuration database).
#ifndef VORN_SERVER_SCHEMA_MASTER_REPLY_H
#define VORN_SERVER_SCHEMA_MASTER_REPLY_H

#include "platform/types.h"

// Answers a coordination request of the master with this node's id and the
// result, as the acknowledgement of that request; takes the message.
s32 replyImportRetToMaster(s32 result, void *msg, u64 opcode);

#endif
