// Where an export may deliver its package and an import may fetch one: the
// node and directory come from the request body, so the master admits them
// only for the sender's own node and a plain absolute directory outside the
// node's database store and the management work area.
#ifndef VORN_SERVER_SCHEMA_MANAGE_TARGET_H
#define VORN_SERVER_SCHEMA_MANAGE_TARGET_H

#include "platform/types.h"

// 0, or VORN_ERR_REQ_REFUSED (logged with the reason) when the node is not
// the sender's of the message head or the directory is not absolute, climbs
// with "..", or lies in (or is) a protected directory, also through links.
s32 checkManageTarget(void *msg, u16 node, const char *dir);
// The directory rule alone (for the node rule the head is needed).
bool isManageDirAllowed(const char *dir);

#endif
