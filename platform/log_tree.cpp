// The module tree and the group tree of the logging service.
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <syslog.h>

#include "platform/boundscheck/boundscheck.h"
#include "platform/log_internal.h"

namespace vorn::logsvc {

// The local static is built on the first call, and the language makes that first construction
// thread-safe, so no set-up call is needed before the tree is used. gidTree works the same way.
LogTree &pidTree()
{
    static LogTree tree;
    return tree;
}

LogTree &gidTree()
{
    static LogTree tree;
    return tree;
}

namespace {

// Links node under the tree by key; false when the key is already there.
template <typename Rec>
bool linkByKey(rb_root *root, Rec *rec, u32 Rec::*key)
{
    // link points at the child slot under test, not at a node, so an empty tree needs no special
    // case: the slot is then the root pointer itself. With 5 at the root and 3 to its left, adding
    // 4 goes left at 5 and right at 3, and ends with parent 3 and link at its empty right slot.
    rb_node **link = &root->rb_node;
    rb_node *parent = nullptr;
    while (*link != nullptr) {
        parent = *link;
        Rec *cur = rb_entry(parent, Rec, node);
        if (rec->*key < cur->*key) {
            link = &parent->rb_left;
        } else if (rec->*key > cur->*key) {
            link = &parent->rb_right;
        } else {
            return false;
        }
    }
    // The node must hang in its slot before rb_insert_color runs, since that call recolours and
    // rotates starting from the new node.
    rb_link_node(&rec->node, parent, link);
    rb_insert_color(&rec->node, root);
    return true;
}

// Follows the same ordering as linkByKey, so a key must not change while its record is linked.
// Takes no lock; the callers here hold the tree's lock around it.
template <typename Rec>
Rec *findByKey(const rb_root *root, u32 value, u32 Rec::*key)
{
    rb_node *n = root->rb_node;
    while (n != nullptr) {
        Rec *cur = rb_entry(n, Rec, node);
        if (value < cur->*key) {
            n = n->rb_left;
        } else if (value > cur->*key) {
            n = n->rb_right;
        } else {
            return cur;
        }
    }
    return nullptr;
}

template <typename Rec>
void freeAll(rb_root *root)
{
    rb_node *n = rb_first(root);
    while (n != nullptr) {
        // The successor is read first, because rb_erase and free leave nothing in n to walk on
        // from.
        rb_node *next = rb_next(n);
        rb_erase(n, root);
        Rec *rec = rb_entry(n, Rec, node);
        // Decided at compile time, so a record type without a lock member still compiles here.
        if constexpr (std::is_same_v<Rec, DbgGidConf>) {
            pthread_spin_destroy(&rec->lock);
        }
        std::free(rec);
        n = next;
    }
}

}  // namespace

// The caller owns the returned record until add_gid_conf takes it. calloc leaves the fields not
// set below at zero.
DbgGidConf *newGidConf(u32 gid)
{
    auto *g = static_cast<DbgGidConf *>(std::calloc(1, sizeof(DbgGidConf)));
    if (g == nullptr) {
        sysLog(LOG_INFO, "%s: __zul_zmalloc fail\n", __func__);
        return nullptr;
    }
    RB_CLEAR_NODE(&g->node);
    g->gid = gid;
    pthread_spin_init(&g->lock, PTHREAD_PROCESS_PRIVATE);
    g->interval = 1;
    g->count = 0xFFFFFFFFU;
    g->resume = 86400;
    return g;
}

// The lookup and the insert lock the tree separately, so another thread can add the same gid in
// between. add_gid_conf has then already freed g, which is why the second search is needed and g
// must not be touched again.
DbgGidConf *findOrAddGid(u32 gid)
{
    DbgGidConf *g = search_gid_conf(gid);
    if (g != nullptr) {
        return g;
    }
    g = newGidConf(gid);
    if (g == nullptr) {
        return nullptr;
    }
    if (add_gid_conf(g) != 0) {
        // Another thread added it first: use that one.
        return search_gid_conf(gid);
    }
    return g;
}

DbgPidConf *findOrAddPid(u32 pid)
{
    DbgPidConf *p = search_pid_conf(pid);
    if (p != nullptr) {
        return p;
    }
    p = static_cast<DbgPidConf *>(std::calloc(1, sizeof(DbgPidConf)));
    if (p == nullptr) {
        sysLog(LOG_INFO, "%s: __zul_zmalloc fail\n", __func__);
        return nullptr;
    }
    RB_CLEAR_NODE(&p->node);
    p->pid = pid;
    if (add_pid_conf(p) != 0) {
        return search_pid_conf(pid);
    }
    return p;
}

// Group records are freed last because process records point at them through gidConf. Pointers
// handed out earlier by the search functions dangle after this call.
void freeTrees()
{
    {
        LogTree &t = pidTree();
        t.lock();
        freeAll<DbgPidConf>(&t.root);
        t.unlock();
    }
    LogTree &t = gidTree();
    t.lock();
    freeAll<DbgGidConf>(&t.root);
    t.unlock();
}

}  // namespace vorn::logsvc

using namespace vorn::logsvc;

extern "C" {

// Takes ownership of conf in either outcome: it is linked, or it is freed when the pid is already
// present. A caller that gets -22 must not use or free it.
int add_pid_conf(DbgPidConf *conf)
{
    if (conf == nullptr) {
        return -22;
    }
    LogTree &t = pidTree();
    t.lock();
    bool linked = linkByKey(&t.root, conf, &DbgPidConf::pid);
    t.unlock();
    if (!linked) {
        std::free(conf);
        return -22;
    }
    return 0;
}

// The lock covers the walk alone; the returned record is still owned by the tree.
DbgPidConf *search_pid_conf(u32 pid)
{
    LogTree &t = pidTree();
    t.lock();
    DbgPidConf *p = findByKey(&t.root, pid, &DbgPidConf::pid);
    t.unlock();
    return p;
}

int add_gid_conf(DbgGidConf *conf)
{
    if (conf == nullptr) {
        return -22;
    }
    LogTree &t = gidTree();
    t.lock();
    bool linked = linkByKey(&t.root, conf, &DbgGidConf::gid);
    t.unlock();
    if (!linked) {
        // The spin lock was initialised in newGidConf, so it is destroyed before its memory goes.
        pthread_spin_destroy(&conf->lock);
        std::free(conf);
        return -22;
    }
    return 0;
}

DbgGidConf *search_gid_conf(u32 gid)
{
    LogTree &t = gidTree();
    t.lock();
    DbgGidConf *g = findByKey(&t.root, gid, &DbgGidConf::gid);
    t.unlock();
    return g;
}

// Creates the process record if needed, then points it at the group's record. An existing record
// keeps its name, and gid 0 leaves its group as it was. On -12 from the group step the process
// record stays in the tree.
int replace_or_add_pid(u32 pid, const char *name, u32 gid)
{
    if (pid == 0) {
        return -22;
    }
    DbgPidConf *p = search_pid_conf(pid);
    if (p == nullptr) {
        p = static_cast<DbgPidConf *>(std::calloc(1, sizeof(DbgPidConf)));
        if (p == nullptr) {
            sysLog(LOG_INFO, "%s: __zul_zmalloc fail\n", __func__);
            return -12;
        }
        RB_CLEAR_NODE(&p->node);
        p->pid = pid;
        // The name is filled in before add_pid_conf makes the record visible to other threads.
        if (name != nullptr) {
            (void)strncpy_s(p->name, sizeof(p->name), name, sizeof(p->name) - 1);
        }
        if (add_pid_conf(p) != 0) {
            p = search_pid_conf(pid);
            if (p == nullptr) {
                return -22;
            }
        }
    }
    if (gid != 0) {
        DbgGidConf *g = findOrAddGid(gid);
        if (g == nullptr) {
            return -12;
        }
        // The release store publishes the group's fields before the pointer, for a reader that
        // loads gidConf with acquire.
        __atomic_store_n(&p->gidConf, g, __ATOMIC_RELEASE);
    }
    return 0;
}

}  // extern "C"
