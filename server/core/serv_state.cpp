/*
 * Keeps the server's registers in atomics and decides from them whether a message may be served.
 * State and role setters also take a read-write lock with external linkage, so a holder of that
 * lock keeps the value fixed. The mask of supported features sits apart behind its own mutex,
 * while the start-work checks ask getServerStartWorkFeature for their value on each call.
 * Admission in checkVornMasterState goes through opcode, state, role and master lease in that
 * order, and the first test that fails picks the error.
 */
#include "server/core/serv_state.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

#include "server/proto/vorn_log.h"
#include "server/core/cls_info.h"
#include "server/core/core_node.h"
#include "server/core/mon_lease.h"
#include "server/core/serv_flow_print.h"

namespace {
// State and role start at 0, which is outside both enums, so until the first setter call the gate
// answers VORN_ADMIT_NOT_WORKING to opcodes that are not in the admitted list.
std::atomic<u16> s_vornServState{0};
std::atomic<u16> s_vornServRole{0};
// VORN_RUN_MODE_NONE marks "not set yet". The setter refuses that value, so it cannot come back
// once a mode is stored.
std::atomic<u32> s_vornServRunMode{VORN_RUN_MODE_NONE};
std::atomic<u8> s_vornServFullRunMode{1};

struct ServerSupportFeature {
    u64 features = 0;
    std::mutex lock;
};
ServerSupportFeature s_servSupportFeature;

// Opcodes every server answers, whatever its state and role.
constexpr u64 s_alwaysAdmittedOpcodes[] = {
    VORN_OP_FETCH_IMPORT_PKG,   VORN_OP_STOP_INSTANCE,
    VORN_OP_START_INSTANCE,     VORN_OP_RESTART_INSTANCE,
    VORN_OP_SYNC_SNAPSHOT,      VORN_OP_QUERY_STATUS,
    VORN_OP_ACTIVE_PING,        VORN_OP_QUERY_LOG_STATUS,
    VORN_OP_SERVER_FETCH_CFGDB, VORN_OP_SERVER_RESTORE_CFGDB,
    VORN_OP_WRITE_DIRTY_FLAG,
};
} // namespace

// Not recursive: a thread that holds either lock must not call the matching setter, which takes
// the write side and would wait on its own caller.
pthread_rwlock_t g_vornServStateLock = PTHREAD_RWLOCK_INITIALIZER;
pthread_rwlock_t g_vornServRoleLock = PTHREAD_RWLOCK_INITIALIZER;

// Reads the atomic without the lock, so it neither waits for a writer nor is held off by one.
extern "C" u16 getVornServState(void) { return s_vornServState.load(); }

extern "C" bool isVornServOnUpgrade(void) { return getVornServState() == VORN_UPGRADE_STATE; }

s32 initServStateModule()
{
    // The lock is statically initialised so that readers before this row are safe.
    return 0;
}

s32 destoryServStateModule() { return 0; }

// Cuts the value to 16 bits, and the log line shows the cut value: 65539 would be stored and
// printed as 3. Logging comes after the unlock, so a slow log does not hold up other users of the
// lock.
void setVornServState(u32 state)
{
    pthread_rwlock_wrlock(&g_vornServStateLock);
    s_vornServState.store((u16)state);
    pthread_rwlock_unlock(&g_vornServStateLock);
    if (isVornStartWorkCanPrint()) {
        VORN_LOG_INFO("VORN_STATE_CHANGE:Set VORN server state(%u) successful.", (u32)(u16)state);
    }
}

void setVornServRole(u32 role)
{
    pthread_rwlock_wrlock(&g_vornServRoleLock);
    s_vornServRole.store((u16)role);
    pthread_rwlock_unlock(&g_vornServRoleLock);
    VORN_LOG_WARN("Set VORN server master role(%u) successful.", (u32)(u16)role);
}

// Takes the read lock, so unlike getVornServState it waits while a writer or an outside holder has
// the role locked for writing.
u16 getVornServRole()
{
    pthread_rwlock_rdlock(&g_vornServRoleLock);
    u16 role = s_vornServRole.load();
    pthread_rwlock_unlock(&g_vornServRoleLock);
    return role;
}

// The master id is compared first, so it wins if both ids name this node. With local node 1, (1,
// 2) gives master, (0, 1) slave and (0, 2) standby.
void assignVornServRole(u16 masterNid, u16 slaveNid)
{
    u16 local = vornLocalNodeId();
    if (local == masterNid) {
        setVornServRole(VORN_MASTER_ROLE);
    } else if (local == slaveNid) {
        setVornServRole(VORN_SLAVE_ROLE);
    } else {
        setVornServRole(VORN_STANDBY_ROLE);
    }
}

// Two-way form without a standby: with local node 1 and master 0 this node becomes slave, where
// assignVornServRole(0, 2) would make it standby.
void assignServRoleWithMasterId(u16 masterNid)
{
    setVornServRole(vornLocalNodeId() == masterNid ? VORN_MASTER_ROLE : VORN_SLAVE_ROLE);
}

s32 setVornServSlaveRole()
{
    setVornServRole(VORN_SLAVE_ROLE);
    return 0;
}

s32 setVornServStandbyRole()
{
    setVornServRole(VORN_STANDBY_ROLE);
    return 0;
}

void setVornServRunMode(u32 mode)
{
    // Modes 0 to 6 pass. A refused value leaves the earlier mode in force, and the caller learns
    // of it from the log alone.
    if (mode >= VORN_RUN_MODE_NONE) {
        VORN_LOG_WARN("VORN_STATE:Set VORN server run mode(%d) error.", (int)mode);
        return;
    }
    s_vornServRunMode.store(mode);
    VORN_LOG_INFO("VORN_STATE:Set VORN server run mode(%d) successful.", (int)mode);
}

u32 getVornServRunMode() { return s_vornServRunMode.load(); }
void setVornServFullRunMode(u8 flag) { s_vornServFullRunMode.store(flag); }
u8 getVornServFullRunMode() { return s_vornServFullRunMode.load(); }

// Until this has run the mask reads 0, and it does so again after destoryServerFeature.
s32 initVornServerFeature()
{
    std::lock_guard<std::mutex> guard(s_servSupportFeature.lock);
    s_servSupportFeature.features = VORN_SERV_SUPPORT_FEATURE;
    return 0;
}

s32 destoryServerFeature()
{
    std::lock_guard<std::mutex> guard(s_servSupportFeature.lock);
    s_servSupportFeature.features = 0;
    return 0;
}

void getServerSupportFeature(u64 *out)
{
    if (out == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(s_servSupportFeature.lock);
    *out = s_servSupportFeature.features;
}

// True as soon as one of the given bits is set; a caller passing several bits does not learn
// whether all of them are.
bool checkStartWorkFeature(u64 bits)
{
    u64 features = 0;
    getServerStartWorkFeature(&features);
    return (features & bits) != 0;
}

bool isStartFeatureIncludeShareStor() { return checkStartWorkFeature(VORN_FEATURE_SHARE_STOR_MODE); }
bool isStartFeatureIncludeNvram() { return checkStartWorkFeature(VORN_FEATURE_NVRAM_MODE); }
bool isStartFeatureIncludeSepDeploy() { return checkStartWorkFeature(VORN_FEATURE_SEPARATION_DEPLOYMENT_MODE); }
bool isStartFeatureIncludeCrc() { return checkStartWorkFeature(VORN_FEATURE_SQLITE_CRC_CHECK_MODE); }

// Compares the whole value, not a bit: shared storage combined with another feature gives false
// here although isStartFeatureIncludeShareStor gives true.
bool checkStartFeatureIsShareStor()
{
    u64 features = 0;
    getServerStartWorkFeature(&features);
    return features == VORN_FEATURE_SHARE_STOR_MODE;
}

// Clears *out before the query, so after a failure with a valid pointer the caller reads 0. A
// successful query is still refused when it yields 0 or 1.
s32 querySrcStartWorkFeature(u64 *out)
{
    if (out == nullptr) {
        VORN_LOG_ERR("Input parameter is invalid.");
        return -1;
    }
    *out = 0;
    u64 value = 0;
    s32 ret = vornQueryStartWorkFeatureFacts(&value);
    if (ret == 0 && value != 0 && value != 1) {
        *out = value;
        return 0;
    }
    VORN_LOG_ERR("start work feature(%lu) is invalid.", (unsigned long)value);
    return -1;
}

// Returns 0 to admit. State is tested before role, so a slave in VORN_CONFIG_STATE answers
// VORN_ADMIT_NOT_WORKING, not VORN_ADMIT_NOT_MASTER.
s32 checkVornMasterState(u64 opcode)
{
    for (u64 admitted : s_alwaysAdmittedOpcodes) {
        if (opcode == admitted) {
            return 0;
        }
    }
    u16 state = getVornServState();
    if (state == VORN_NORMAL_STATE || state == VORN_UPGRADE_STATE) {
        u16 role = getVornServRole();
        // The role alone is not enough: a master whose lease has lapsed is refused like a
        // non-master.
        if (role == VORN_MASTER_ROLE && vornMasterLeaseHeld()) {
            return 0;
        }
        // Splits the log text, not the result; both refusals return the same code.
        if (role == VORN_MASTER_ROLE) {
            VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN serv master lease lapsed, return error.");
            return VORN_ADMIT_NOT_MASTER;
        }
        VORN_LOG_WARN("VORN serv master role is %u, return error.", (u32)role);
        return VORN_ADMIT_NOT_MASTER;
    }
    VORN_LOG_LIMIT(20, DBG_LOG_WARNING, "VORN serv state is %u, return error.", (u32)state);
    return VORN_ADMIT_NOT_WORKING;
}
