// Product and cluster facts: serial number, model and name of the product, the
// engine and its nodes, node addresses, and the state of a cluster upgrade.
// Every fact comes from the node configuration file (see node_config.h), so a
// test or the launcher changes a fact by rewriting the file and reloading it.
//
// Every call returns 0 with the fact filled in, or -1 when the configuration
// was refused, an argument is unusable, or the fact does not fit the buffer
// (texts are never cut short).
#ifndef VORN_OUTSIDE_SYSFACTS_SYSFACTS_H
#define VORN_OUTSIDE_SYSFACTS_SYSFACTS_H

#include <stdbool.h>

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CLUSTER_PRODUCT_SN_LEN 32u
#define CLUSTER_NODE_IP_LEN 16u
#define CLUSTER_UPGRADE_VERSION_LEN 129u

// Values of "upgrade_state" in the node configuration.
#define CLUSTER_UPGRADE_STATE_NONE 0u
#define CLUSTER_UPGRADE_STATE_ONLINE 1u
#define CLUSTER_UPGRADE_STATE_OFFLINE 2u

// handleGetSysInfo: query kind of a numeric fact, and the fact id of the
// installation's start-work feature bits ("start_features").
#define SYS_INFO_QUERY_NUMERIC 2u
#define SYS_INFO_START_WORK_FEATURE 20u

// Texts: the product serial number (a text of up to 31 characters; empty when
// the configuration names none), product name, and the release an upgrade
// started from (empty when none).
s32 getClusterProductSN(char *productSn, u32 len);
s32 getClusterProductName(char *productName, u32 len);
s32 getClusterUpgradeSrcVersion(char *srcVersion, u32 len);

// The product model, a decimal number in the configuration.
s32 getClusterProductModel(u32 *productModel);
// The equipment (enclosure) model; a node without an enclosure reports 0.
s32 getClusterEquipmentModel(u16 *equipmentModel);
// The engine this node belongs to, and how many nodes the engine holds (every
// node the configuration gives an endpoint, and at least this node).
s32 getClusterEngineId(u16 *engineId);
s32 getClusterLinkedNum(u16 *nodesPerEngine);
// Where the engine sits, as a short text ("CTE" and the engine id).
s32 getEngineLocationInfo(char *location, u32 len);

// The two management address texts of node nid, each in a buffer of
// CLUSTER_NODE_IP_LEN bytes. A node with one address gives it twice.
s32 getClusterNodeIpInfoByNid(u16 nid, char *firstIp, char *secondIp);

// Upgrade state: an online upgrade runs; an online or offline upgrade runs;
// the system side of the upgrade has finished.
s32 getClusterOnlineUpgradeState(bool *isOnlineUpgrade);
s32 getClusterOnlineAndOfflineUpgradeState(bool *isUpgrade);
s32 isSysUpgradeFinish(bool *isFinish);

// Generic numeric query. Kind SYS_INFO_QUERY_NUMERIC with info id
// SYS_INFO_START_WORK_FEATURE gives the installation's start-work feature
// bits; the two parameters must be 0. Any other query is refused with -1.
s32 handleGetSysInfo(u32 queryKind, u64 param1, u64 param2, u32 infoId, u64 *value);

#ifdef __cplusplus
}
#endif

#endif
