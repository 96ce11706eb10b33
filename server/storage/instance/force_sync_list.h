// The need-force-sync list: databases whose copy the next snapshot
// synchronisation must bring from another node whatever their versions.
#ifndef VORN_SERVER_STORAGE_FORCE_SYNC_LIST_H
#define VORN_SERVER_STORAGE_FORCE_SYNC_LIST_H

#include <string>
#include <vector>

#include "platform/types.h"

// 0, or -1 for a null or empty name or one already listed ("db:%s is alreay
// in force sync list!").
s32 addForceSyncList(const char *name);
// 0, or -1 when the name is not listed.
s32 delForceSyncDBName(const char *name);
bool isInForceSyncList(const char *name);
std::vector<std::string> getNeedForceSyncList();
void clearForceSyncList();

// The names whose forced copy the master has seen completed.
s32 addCompleteForceSyncList(const char *name);
bool isInCompleteForceSyncList(const char *name);
// Removes every completed name from the need list and empties the complete
// list; a completed name missing from the need list is logged.
void filterForceSyncList();

#endif
