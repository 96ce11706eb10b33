// Moved to server/proto/vorn_msg_code.h with the other wire codecs; this header remains
// until the folders that include it by its old path have moved over.
#ifndef VORN_SERVER_CORE_VORN_MSG_CODE_H
#define VORN_SERVER_CORE_VORN_MSG_CODE_H

#include "server/proto/vorn_msg_code.h"

#endif
