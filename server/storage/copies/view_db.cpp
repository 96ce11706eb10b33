/*
 * Keeps the link between a view and its parent and builds the view's file from the parent's.
 * saveViewInfoToDbList records the parent's name and the table list in the live record; a build
 * then copies that record under the registry's lock, derives the paths from the copy and runs the
 * scripts with no lock held. A start builds without a clean step, a reload or flush with one. The
 * view information must be recorded before the first build, because the parent's path and the
 * tables come from it. The public functions take the registry's mutex themselves, so a caller must
 * not hold it.
 */
#include "server/storage/copies/view_db.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "server/core/serv_facts.h"
#include "server/core/serv_state.h"
#include "server/core/vorn_file_util.h"
#include "server/storage/copies/db_path.h"
#include "server/storage/storage_cmd.h"
#include "server/storage/storage_env.h"
#include "server/storage/storage_log.h"

namespace {

std::string script(const char *name) { return storagePath("/ORX/script/") + name; }

s32 runViewScript(const VornCmdArgv &argv)
{
    s32 status = vornStorageRunArgv(argv);
    if (status != 0) {
        VORN_LOG_WARN("VORN server execut cmd fail, ret(%d), errno(%d), cmd(%s).", status, errno,
                      vornJoinArgv(argv).c_str());
        return -1;
    }
    return 0;
}

// A private directory for the export of one view: the temporary file lies in
// it, so no other process can place a file or a link under its name.
struct TempViewFile {
    std::string dir;
    std::string path;
    explicit TempViewFile(const char *viewName)
    {
        // mkdtemp writes the chosen name over the X characters, so it needs this writable string.
        // When it fails, dir and path stay empty, which buildViewFile tests before it runs a
        // script.
        std::string templ = storagePath("/tmp") + "/vorn_view_XXXXXX";
        if (mkdtemp(templ.data()) != nullptr) {
            dir = templ;
            path = dir + "/" + viewName;
        }
    }
    ~TempViewFile()
    {
        if (!dir.empty()) {
            (void)vornRemoveTree(dir.c_str());
        }
    }
    void remove() { (void)vornRemoveTree(path.c_str()); }
};

// What the scripts need of a view, read under the registry's lock.
struct ViewFiles {
    std::string name;
    std::string parentFile;
    std::string viewFile;
    std::string viewDir;
    std::string tables;
    bool poolOpen = false;  // a pool of the view reads its file
};

bool viewFilesOf(const DbInstInfo &view, ViewFiles *out)
{
    char parent[VORN_PATH_LEN];
    char file[VORN_PATH_LEN];
    char dir[VORN_PATH_LEN];
    // The parent's file is looked up on the view's own media type, while the view's file and
    // directory lie in the cache. If one lookup fails, *out keeps its old content.
    if (getDbFilePath(view.mediaType, view.parentDbName, parent) != 0 ||
        getDbFilePathOfInst(DB_MEDIA_CACHE, &view, file) != 0 || getDbDirPathOfInst(DB_MEDIA_CACHE, &view, dir) != 0) {
        return false;
    }
    *out = ViewFiles{view.dbName, parent, file, dir,
                     std::string(view.viewTables, strnlen(view.viewTables, VORN_VIEW_TABLES_LEN)),
                     view.poolReady[PROC_MODE_MEMORY] == 1};
    return true;
}

// Export, then (when rebuilding) clean, then import; the temporary file goes
// after the clean or import, whatever their result.
s32 buildViewFile(const ViewFiles &v, bool rebuild)
{
    TempViewFile tmp(v.name.c_str());
    if (tmp.path.empty()) {
        VORN_LOG_WARN("VORN server make temporary view file of db(%s) fail.", v.name.c_str());
        return -1;
    }
    // A failed export returns before the clean, so the view file keeps the rows it has.
    if (runViewScript({script("vorn_export_view_file.sh"), v.parentFile, tmp.path, v.tables}) != 0) {
        return -1;
    }
    s32 ret = 0;
    // A file in use still holds the last build's rows, and the import fails on rows that are
    // already there, so the clean has to come first. If the clean fails, the import is skipped.
    if (rebuild) {
        ret = runViewScript({script("vorn_clean_view_file.sh"), v.viewFile, v.tables});
    }
    if (ret == 0) {
        ret = runViewScript({script("vorn_import_db.sh"), v.viewFile, tmp.path});
    }
    tmp.remove();
    return ret;
}

// Copies the record under the shared lock and works out the paths after releasing it, so the slow
// scripts run on values no other thread can change.
bool snapshotView(const DbInstElement *element, ViewFiles *out)
{
    if (element == nullptr) {
        VORN_LOG_WARN("null input.");
        return false;
    }
    DbInstInfo copy;
    {
        std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
        copy = element->info;
    }
    return viewFilesOf(copy, out);
}

}  // namespace

s32 addParentDbInstdbRefCount(const char *parentName)
{
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    DbInstInfo *parent = parentName != nullptr ? findListedDbInstByName(parentName) : nullptr;
    if (parent == nullptr) {
        VORN_LOG_WARN("update parent db instance fail, there is no VORN id in memory(db file name:%s).",
                      parentName != nullptr ? parentName : "");
        return -1;
    }
    parent->refCount++;
    return 0;
}

s32 saveViewInfoToDbList(const char *viewName, const char *parentName, u32 viewMode, const char *viewTables)
{
    if (viewName == nullptr || parentName == nullptr || viewTables == nullptr) {
        VORN_LOG_WARN("save view info fail, null input.");
        return -1;
    }
    u16 role = vornServFacts().role();
    // Other roles get 0 with nothing recorded, and neither name is looked up.
    if (role != VORN_MASTER_ROLE && role != VORN_SLAVE_ROLE) {
        VORN_LOG_INFO("VORN serv master role is not master, return VORN_OK.");
        return 0;
    }
    if (addParentDbInstdbRefCount(parentName) != 0) {
        VORN_LOG_WARN("save parentDbName refCount failed");
        return -1;
    }
    // A new lock, taken after the one for the count was released. The view is looked up under the
    // same lock that covers the writes to its three fields, so readers holding the lock see them
    // change together.
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    DbInstInfo *view = findListedDbInstByName(viewName);
    if (view == nullptr) {
        VORN_LOG_WARN("save view info fail, no such db(%s).", viewName);
        // The count raised for this view goes back down: no view holds it.
        DbInstInfo *parent = findListedDbInstByName(parentName);
        if (parent != nullptr && parent->refCount > 0) {
            parent->refCount--;
        }
        return -1;
    }
    view->viewMode = viewMode;
    // The precision bounds what is read from the source and leaves room for the terminator; a
    // longer name or table list is cut off.
    snprintf(view->parentDbName, sizeof(view->parentDbName), "%.*s", (int)(VORN_DB_NAME_LEN - 1), parentName);
    snprintf(view->viewTables, sizeof(view->viewTables), "%.*s", (int)(VORN_VIEW_TABLES_LEN - 1), viewTables);
    return 0;
}

s32 getParentDbName(const char *viewName, char **parentName)
{
    if (viewName == nullptr || parentName == nullptr) {
        return -1;
    }
    std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
    DbInstInfo *view = findListedDbInstByName(viewName);
    if (view == nullptr) {
        return -1;
    }
    *parentName = view->parentDbName;
    return 0;
}

// Finds the parent through the name stored in the view, so the view must still be listed. The
// count stops at 0: starting from 1, two calls leave 0 and 0, and both return 0.
s32 delParentDbInstdbRefCount(const char *viewName)
{
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    DbInstInfo *view = viewName != nullptr ? findListedDbInstByName(viewName) : nullptr;
    if (view == nullptr) {
        VORN_LOG_WARN("get parent db name of db:%s fail.", viewName != nullptr ? viewName : "");
        return -1;
    }
    DbInstInfo *parent = findListedDbInstByName(view->parentDbName);
    if (parent == nullptr) {
        VORN_LOG_WARN("update db instance fail, there is no VORN id in memory(db name:%s).", view->parentDbName);
        return -1;
    }
    if (parent->refCount > 0) {
        parent->refCount--;
    }
    return 0;
}

s32 getViewTablesByDbId(s32 dbId, char **viewTables)
{
    if (viewTables == nullptr) {
        VORN_LOG_WARN("get view info fail, invalid input.");
        return -1;
    }
    // Allocated before the lock to keep the locked part short. If the id is not listed, it is
    // freed and *viewTables is not written.
    auto *copy = static_cast<char *>(calloc(VORN_VIEW_TABLES_LEN, 1));
    if (copy == nullptr) {
        VORN_LOG_WARN("get view info fail, malloc fail.");
        return -1;
    }
    std::shared_lock<std::shared_mutex> guard(g_businessInstList.lock);
    DbInstInfo *view = findListedDbInstById(dbId);
    if (view == nullptr) {
        VORN_LOG_WARN("save view info fail, no such db(%d).", dbId);
        free(copy);
        return -1;
    }
    memcpy(copy, view->viewTables, VORN_VIEW_TABLES_LEN);
    copy[VORN_VIEW_TABLES_LEN - 1] = '\0';
    *viewTables = copy;
    return 0;
}

s32 prepareViewFileOfInst(DbInstElement *element)
{
    ViewFiles v;
    if (!snapshotView(element, &v)) {
        return -1;
    }
    // A view file left by a run that ended without closing its pool (a
    // killed process) holds the parent's rows of that time: built over, the
    // import meets its rows and fails, and the old rows would be served.
    // With no pool open on it, nothing reads it: it goes before the build.
    if (!v.poolOpen) {
        // SQLite's side files go with the database: a leftover journal or write-ahead log belongs
        // to the old content and could be applied to the new file.
        for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
            (void)unlink((v.viewFile + suffix).c_str());  // files only: what else stands there is left
        }
    }
    if (vornMkdir(v.viewDir.c_str()) != 0) {
        VORN_LOG_WARN("mkdir (%s) failed.", v.viewDir.c_str());
        return -1;
    }
    return buildViewFile(v, false);
}

// Hands the existing file to the clean script, where prepareViewFileOfInst would unlink it if no
// pool were open. It neither checks the role nor sets instState, unlike flushDbInst.
s32 reloadViewFileOfInst(DbInstElement *element)
{
    ViewFiles v;
    return snapshotView(element, &v) ? buildViewFile(v, true) : -1;
}

s32 flushDbInst(s32 dbId)
{
    if (vornServFacts().role() != VORN_MASTER_ROLE) {
        VORN_LOG_WARN("VORN serv master role is not master, return VORN_OK.");
        return 0;
    }
    ViewFiles v;
    {
        // The state changes under the write lock, held for the change only:
        // the scripts run without the registry's lock.
        std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
        DbInstInfo *view = findListedDbInstById(dbId);
        if (view == nullptr) {
            VORN_LOG_WARN("flush db instance fail, there is no VORN id in memory(db id:%d).", dbId);
            return -1;
        }
        // Set before the scripts start and turned back only after a full build, so the failures
        // below leave the view in this state.
        view->instState = DB_INST_VIEW_RELOADING;
        DbInstInfo copy = *view;
        guard.unlock();
        if (!viewFilesOf(copy, &v)) {
            VORN_LOG_WARN("flush db instance fail, reload view file fail.(db id:%d).", dbId);
            return -1;
        }
    }
    if (buildViewFile(v, true) != 0) {
        VORN_LOG_WARN("flush db instance fail, reload view file fail.(db id:%d).", dbId);
        return -1;
    }
    // The lock was free while the scripts ran, so the id is looked up again; a view dropped
    // meanwhile is passed over and the flush still returns 0.
    std::unique_lock<std::shared_mutex> guard(g_businessInstList.lock);
    DbInstInfo *view = findListedDbInstById(dbId);
    if (view != nullptr) {
        view->instState = DB_INST_READY;
    }
    VORN_LOG_INFO("flush db instance succ.");
    return 0;
}
