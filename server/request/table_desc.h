// The description of a table as every reader takes it: the database's schema
// catalogue first (a table an upgrade-table request added, or a registered
// table one widened, whose stored fields are the current ones), the registry
// of object descriptions second. A description built from the catalogue is
// the holder's and freed with it; a registered one is never freed.
#ifndef VORN_SERVER_REQUEST_TABLE_DESC_H
#define VORN_SERVER_REQUEST_TABLE_DESC_H

#include "outside/objdesc/objdesc.h"
#include "platform/types.h"

class VornTableDesc {
public:
    // The catalogue's builder and release, as the caller's subsystem reaches
    // them.
    using BuildFn = PLOV_OBJ_DESC_S *(*)(s32 dbId, const char *name);
    using FreeFn = void (*)(PLOV_OBJ_DESC_S *desc);

    VornTableDesc(s32 dbId, const char *name, BuildFn build, FreeFn release)
        : release_(release),
          built_(name != nullptr && build != nullptr ? build(dbId, name) : nullptr),
          desc_(built_ != nullptr ? built_ : (name != nullptr ? findObjectDescByObjName(name) : nullptr))
    {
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
    PLOV_OBJ_DESC_S *built_;
    PLOV_OBJ_DESC_S *desc_;
};

#endif
