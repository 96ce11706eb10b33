// What storage asks of the server around it (exception handling, the
// allocator, the cluster's dirty flags), and the seam tests use for the root
// under which the fixed system paths lie. Production uses the defaults,
// which call the server core; tests install their own. Waits read the one
// clock of server/proto/vorn_clock.h. The server's facts (run mode, role, features, the
// cluster's write mode and master, the start-work printing flag, the node
// id) are read from server/core/serv_facts.h.
#ifndef VORN_SERVER_STORAGE_STORAGE_ENV_H
#define VORN_SERVER_STORAGE_STORAGE_ENV_H

#include <string>

#include "platform/types.h"
#include "server/core/subsys_ops.h"
#include "server/proto/vorn_clock.h"

// The server's answers.
s32 storageProcessException(u32 code, void *context);
void storageReleaseFreeMemory();
s32 storageSetDirtyFlagSync(const u8 block[24]);

struct VornStorageEnv {
    s32 (*processException)(u32 code, void *context) = storageProcessException;
    void (*releaseFreeMemory)() = storageReleaseFreeMemory;
    // The cluster-wide dirty flags: three rows of 8 node bytes.
    s32 (*setDirtyFlagSync)(const u8 block[24]) = storageSetDirtyFlagSync;
};

// The environment in force (never null slots).
const VornStorageEnv &storageEnv();
// Installs the environment by the one rule of the subsystem tables (null
// slots keep the server's answer; their count is returned); null restores
// the defaults.
u32 setStorageEnv(const VornStorageEnv *env);
// The defaults, for tests that change one slot.
VornStorageEnv defaultStorageEnv();

// A fixed absolute path ("/ORX/vorn/store") under the test root ("" outside tests).
std::string storagePath(const char *fixedPath);
void setStoragePathRoot(const char *root);

#endif
