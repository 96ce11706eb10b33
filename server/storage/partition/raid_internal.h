// State shared by the files of the RAID module only.
#ifndef VORN_SERVER_STORAGE_RAID_INTERNAL_H
#define VORN_SERVER_STORAGE_RAID_INTERNAL_H

#include <string>

#include "platform/types.h"
#include "server/storage/storage_env.h"

// Milliseconds of the storage clock.
inline u64 vornStorageMonoMs() { return vornMonoNs() / 1000000ULL; }

// The update-RAID flag, set by the operation's callback on success.
void setVornUpdateRaidDone();
void resetVornUpdateRaidFlag();
// Both file-system check atomics back to 0 (module init).
void initVornRaidFsCheckState();
// Whether md200 is mounted: one run of mount, its listing read here (a line
// that starts with the device).
bool isVornRaidMounted();
// Whether a mount listing has a line for device.
bool vornMountListNames(const std::string &listing, const char *device);
// The value of "Filesystem state:" in a tune2fs listing, blanks trimmed; ""
// when the listing has none.
std::string vornFsStateOf(const std::string &listing);

#endif
