#include "server/storage/storage_env.h"

#include <mutex>

#include <string.h>

#include "outside/dirtyflags/dirtyflags.h"
#include "server/core/serv_exception.h"
#include "server/storage/background_call.h"

#include <dlfcn.h>

namespace {

std::mutex s_envLock;
std::string s_root;

}  // namespace

s32 storageProcessException(u32 code, void *context) { return processException(code, context); }

// The allocator's release call, when the program links tcmalloc; with another
// allocator there is nothing to give back. The release walks the whole heap
// (a tenth of a second or more on a loaded machine) and nothing depends on
// its end, so it runs on a thread of its own: a new master's start does not
// wait for it between its priorities. Kept for the life of the process, as
// its thread may still run at exit.
void storageReleaseFreeMemory()
{
    static auto *release = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"));
    if (release == nullptr) {
        return;
    }
    static auto *background = new BackgroundCall(release);
    background->request();
}

s32 storageSetDirtyFlagSync(const u8 block[24])
{
    VORN_DIRTY_FLAG_VALID_S flags{};
    memcpy(flags.flagBitMap, block, sizeof(flags.flagBitMap));
    return setVornDirtyFlagSync(&flags);
}

VornStorageEnv defaultStorageEnv() { return VornStorageEnv {}; }

const VornStorageEnv &storageEnv() { return VornSubsysTable<VornStorageEnv>::installed(); }

u32 setStorageEnv(const VornStorageEnv *env)
{
    return VornSubsysTable<VornStorageEnv>::install(env != nullptr ? *env : VornStorageEnv {});
}

std::string storagePath(const char *fixedPath)
{
    std::lock_guard<std::mutex> guard(s_envLock);
    return s_root + (fixedPath == nullptr ? "" : fixedPath);
}

void setStoragePathRoot(const char *root)
{
    std::lock_guard<std::mutex> guard(s_envLock);
    s_root = root != nullptr ? root : "";
}
