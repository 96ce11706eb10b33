// The description of a table as every reader takes it: the database's schema
// catalogue first (a table an upgrade-table request added, or a registered
// table one widened, whose stored fields are the current ones), the registry
// of object descriptions second. A description built from the catalogue is
// the holder's and freed with it; a registered one is never freed.
#ifndef VORN_SERVER_STORAGE_TABLE_DESC_H
#define VORN_SERVER_STORAGE_TABLE_DESC_H

#include "outside/objdesc/objdesc.h"
#include "platform/types.h"

class VornTableDesc {
public:
    // The catalogue's builder and release, as the caller's subsystem reaches
    // them.
    using BuildFn = PLOV_OBJ_DESC_S *(*)(s32 dbId, const char *name);
    using FreeFn = void (*)(PLOV_OBJ_DESC_S *desc);

    VornTableDesc(s32 dbId, const char *name, BuildFn build, FreeFn release) : release_(release)
    {
        bool built = false;
        desc_ = find(dbId, name, build, &built);
        built_ = built ? desc_ : nullptr;
    }
    // The rule itself, for a holder that keeps the description beyond one
    // scope: *built is set when it came from the catalogue, and the caller
    // then releases it.
    static PLOV_OBJ_DESC_S *find(s32 dbId, const char *name, BuildFn build, bool *built)
    {
        *built = false;
        if (name == nullptr) {
            return nullptr;
        }
        PLOV_OBJ_DESC_S *desc = build != nullptr ? build(dbId, name) : nullptr;
        if (desc != nullptr) {
            *built = true;
            return desc;
        }
        return findObjectDescByObjName(name);
    }
    ~VornTableDesc()
    {
        if (built_ != nullptr && release_ != nullptr) {
            release_(built_);
        }
    }
    VornTableDesc(const VornTableDesc &) = delete;
    VornTableDesc &operator=(const VornTableDesc &) = delete;
    PLOV_OBJ_DESC_S *get() const { return desc_; }

private:
    FreeFn release_;
    PLOV_OBJ_DESC_S *built_ = nullptr;
    PLOV_OBJ_DESC_S *desc_ = nullptr;
};

#endif
