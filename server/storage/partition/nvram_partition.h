// The NVRAM partition "/ORX/vorn/nvram", the file system of the NVRAM
// adapter, where the write-cache databases and their consensus logs live. It
// is mounted by an outside script and emptied at start when this node's NVRAM
// copy is not valid.
#ifndef VORN_SERVER_STORAGE_NVRAM_PARTITION_H
#define VORN_SERVER_STORAGE_NVRAM_PARTITION_H

#include "platform/types.h"

constexpr const char *VORN_NVRAM_DEVICE = "/dev/nvram_adapter";
constexpr const char *VORN_NVRAM_DIR = "/ORX/vorn/nvram";

// Start-work step "mount nvram dev" and its undo.
s32 startVornNvramPartition();
s32 stopVornNvramPartition();
// The two script calls.
s32 mountVornNvram(bool force);
s32 unmountVornNvram();

#endif
