// Instance states as steps of the database-service flow: all instances of a
// start priority become recovering, then ready; the undo makes every instance
// not ready and ends every start still marked.
#ifndef VORN_SERVER_STORAGE_DB_INST_STATE_H
#define VORN_SERVER_STORAGE_DB_INST_STATE_H

#include "platform/types.h"

// Disk instances of the priority (and the metadata database when it has the
// priority) become recovering; always 0.
s32 setAllDbInstRecover(u8 priority);
// Instances of every store type of the priority become ready; always 0.
s32 setAllDbInstReady(u8 priority);
// Every instance becomes not ready and no start stays marked; always 0.
s32 setAllDbInstNotReady();

#endif
