// State shared by the files of the RAID module only.
#ifndef VORN_SERVER_STORAGE_RAID_INTERNAL_H
#define VORN_SERVER_STORAGE_RAID_INTERNAL_H

#include "platform/types.h"
#include "server/storage/storage_env.h"

// Milliseconds of the storage clock.
inline u64 vornStorageMonoMs() { return storageMonoNs() / 1000000ULL; }

// The update-RAID flag, set by the operation's callback on success.
void setVornUpdateRaidDone();
void resetVornUpdateRaidFlag();
// Both file-system check atomics back to 0 (module init).
void initVornRaidFsCheckState();

#endif
