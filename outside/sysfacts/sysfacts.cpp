/*
 * Answers C-callable questions about the product, the cluster and a running upgrade from one
 * snapshot of the node configuration. Each query passes its own function name to facts(), which
 * hands back the snapshot or null; null becomes -1, otherwise the value goes out through copyText,
 * putNumber or a direct store. Nothing is cached here, so a later call works from whatever
 * currentNodeConfig() then returns. The state kept here is the set of query names told to fail,
 * and its mutex guards every access.
 */
#include "outside/sysfacts/sysfacts.h"

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "outside/nodefabric/node_config.h"
#include "outside/sysfacts/sysfacts_seam.h"

namespace {

struct FailingQueries {
    std::mutex mu;
    std::set<std::string> names;
};

FailingQueries &failing()
{
    // Built on first use, and the language makes that first use safe between threads.
    static FailingQueries s_failing;
    return s_failing;
}

bool queryFails(const char *query)
{
    FailingQueries &f = failing();
    std::lock_guard<std::mutex> lock(f.mu);
    // The empty test comes first because count() has to build a std::string from the query name,
    // which is wasted work when no name is registered.
    return !f.names.empty() && f.names.count(query) != 0;
}

// The current facts for one query, or null when the configuration file was
// refused: a fact from a file the node does not trust is no fact.
std::shared_ptr<const NodeConfig> facts(const char *query)
{
    if (queryFails(query)) {
        return nullptr;
    }
    // The shared pointer keeps this snapshot alive for the whole query, even if a reload puts
    // another one in place meanwhile.
    std::shared_ptr<const NodeConfig> cfg = currentNodeConfig();
    if (nodeConfigLoadResult() != 0) {
        return nullptr;
    }
    return cfg;
}

s32 copyText(const std::string &text, char *out, u32 len)
{
    // The terminator needs room too: a 32-byte buffer takes 31 characters and refuses 32. A
    // refusal leaves the buffer untouched.
    if (out == nullptr || len == 0 || text.size() >= len) {
        return -1;
    }
    memcpy(out, text.c_str(), text.size() + 1);
    return 0;
}

// T must be unsigned, because its largest value is formed by inverting 0. For u16 that is 65535,
// so 70000 is refused and not stored as 4464. The outer cast is needed since ~ promotes a u16 to
// int.
template <typename T>
s32 putNumber(u64 value, T *out)
{
    if (out == nullptr || value > static_cast<u64>(static_cast<T>(~static_cast<T>(0)))) {
        return -1;
    }
    *out = static_cast<T>(value);
    return 0;
}

} // namespace

// Names stay registered for the whole process until erased; a null query clears them all, whatever
// fails says.
void setSysFactsQueryFailingForTest(const char *query, bool fails)
{
    FailingQueries &f = failing();
    std::lock_guard<std::mutex> lock(f.mu);
    if (query == nullptr) {
        f.names.clear();
    } else if (fails) {
        f.names.insert(query);
    } else {
        f.names.erase(query);
    }
}

extern "C" {

s32 getClusterProductSN(char *productSn, u32 len)
{
    // __func__ is the name the test seam matches, so renaming a query also changes the name a test
    // must pass.
    auto cfg = facts(__func__);
    return cfg ? copyText(cfg->productSn, productSn, len) : -1;
}

s32 getClusterProductName(char *productName, u32 len)
{
    auto cfg = facts(__func__);
    return cfg ? copyText(cfg->productName, productName, len) : -1;
}

s32 getClusterUpgradeSrcVersion(char *srcVersion, u32 len)
{
    auto cfg = facts(__func__);
    return cfg ? copyText(cfg->upgradeSrcVersion, srcVersion, len) : -1;
}

s32 getClusterProductModel(u32 *productModel)
{
    auto cfg = facts(__func__);
    if (!cfg || productModel == nullptr) {
        return -1;
    }
    const std::string &text = cfg->productModel;
    u32 value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // The end check refuses trailing characters: "4401x" parses as 4401 but stops at the x. A
    // number beyond 32 bits is reported through ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return -1;
    }
    *productModel = value;
    return 0;
}

s32 getClusterEquipmentModel(u16 *equipmentModel)
{
    auto cfg = facts(__func__);
    return cfg ? putNumber<u16>(0, equipmentModel) : -1;
}

s32 getClusterEngineId(u16 *engineId)
{
    auto cfg = facts(__func__);
    return cfg ? putNumber<u16>(cfg->engineId, engineId) : -1;
}

s32 getClusterLinkedNum(u16 *nodesPerEngine)
{
    auto cfg = facts(__func__);
    if (!cfg) {
        return -1;
    }
    u64 count = 0;
    for (u32 id = 0; id < NODE_CONFIG_MAX_NODES; ++id) {
        // The "or" counts this node once whether or not it has an endpoint of its own.
        if (cfg->endpoints[id].kind != NodeEndpointKind::NONE || id == cfg->nodeId) {
            ++count;
        }
    }
    return putNumber<u16>(count, nodesPerEngine);
}

s32 getEngineLocationInfo(char *location, u32 len)
{
    auto cfg = facts(__func__);
    return cfg ? copyText("CTE" + std::to_string(cfg->engineId), location, len) : -1;
}

s32 getClusterNodeIpInfoByNid(u16 nid, char *firstIp, char *secondIp)
{
    auto cfg = facts(__func__);
    if (!cfg || nid >= NODE_CONFIG_MAX_NODES || firstIp == nullptr || secondIp == nullptr) {
        return -1;
    }
    const std::string &ip = cfg->nodeIp[nid];
    // An empty address is a failure here, unlike an empty product text. The earlier nid check must
    // precede the array access.
    if (ip.empty() || copyText(ip, firstIp, CLUSTER_NODE_IP_LEN) != 0) {
        return -1;
    }
    // Same text and same size as the first copy, so the two buffers are filled together or not at
    // all.
    return copyText(ip, secondIp, CLUSTER_NODE_IP_LEN);
}

s32 getClusterOnlineUpgradeState(bool *isOnlineUpgrade)
{
    auto cfg = facts(__func__);
    if (!cfg || isOnlineUpgrade == nullptr) {
        return -1;
    }
    *isOnlineUpgrade = cfg->upgradeState == CLUSTER_UPGRADE_STATE_ONLINE;
    return 0;
}

s32 getClusterOnlineAndOfflineUpgradeState(bool *isUpgrade)
{
    auto cfg = facts(__func__);
    if (!cfg || isUpgrade == nullptr) {
        return -1;
    }
    *isUpgrade = cfg->upgradeState == CLUSTER_UPGRADE_STATE_ONLINE || cfg->upgradeState == CLUSTER_UPGRADE_STATE_OFFLINE;
    return 0;
}

s32 isSysUpgradeFinish(bool *isFinish)
{
    auto cfg = facts(__func__);
    if (!cfg || isFinish == nullptr) {
        return -1;
    }
    *isFinish = cfg->sysUpgradeFinish != 0;
    return 0;
}

s32 handleGetSysInfo(u32 queryKind, u64 param1, u64 param2, u32 infoId, u64 *value)
{
    auto cfg = facts(__func__);
    if (!cfg || value == nullptr || queryKind != SYS_INFO_QUERY_NUMERIC || param1 != 0 || param2 != 0 ||
        infoId != SYS_INFO_START_WORK_FEATURE) {
        return -1;
    }
    *value = cfg->startFeatures;
    return 0;
}

} // extern "C"
