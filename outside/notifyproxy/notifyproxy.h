// The event proxy: system events (cluster membership, disks, upgrades) reach
// a process as one-way messages to module EVENT_PROXY_PID from the event
// service, which is the monitor process (sid SPACE_ID_EVENT_SERVICE) of the
// node named monitor_node in the node configuration. Events from any other
// sender are dropped. Registered callbacks run on the proxy's own thread, one
// event at a time, in arrival order.
//
// The parameter a callback gets is the event's record below (decoded field by
// field from its little-endian wire form), or, for events without a record,
// the payload bytes as sent. A payload shorter than its event's record is
// passed as it came, with its short length, for the callback to refuse.
#ifndef VORN_OUTSIDE_NOTIFYPROXY_NOTIFYPROXY_H
#define VORN_OUTSIDE_NOTIFYPROXY_NOTIFYPROXY_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EVENT_PROXY_PID 1081u            // module id of the proxy in every process
#define SPACE_ID_EVENT_SERVICE 1u        // sid of the event service (the monitor)
#define EVENT_PROXY_MAX_PARAM_LEN 4096u  // larger events are dropped

// Event ids.
#define EVENT_PROXY_ID_DISK_RECOVER 2u
#define EVENT_PROXY_ID_DISK_OUT 3u
#define EVENT_PROXY_ID_DISK_IMPEND_FAIL 5u
#define EVENT_PROXY_ID_DISK_SLOW 6u
#define EVENT_PROXY_ID_CLUSTER_CHANGE 22u
#define EVENT_PROXY_ID_ONLINE_UPGRADE 53u
#define EVENT_PROXY_ID_SET_UPGRADE_STATUS 54u
#define EVENT_PROXY_ID_UPGRADE_NOTIFY_START_WORK 108u
#define EVENT_PROXY_ID_VORN_MASTER_CHANGE 145u
#define EVENT_PROXY_ID_ROOT_DISK_RISK_POWEROFFON 163u
#define EVENT_PROXY_ID_ROOT_DISK_RISK_RECOVERY 164u
// Error-code events raised by sendVornErrorCodeEvent travel under this id:
// u32 error code, then the event's data.
#define EVENT_PROXY_ID_VORN_ERROR_CODE 1000u
#define EVENT_PROXY_ERROR_DATA_MAX 256u

// Event 22: the cluster's membership changed. Wire: u32 online node map
// (bit n = node n), u16 cluster master node id, u16 reserved.
typedef struct {
    u32 onlineNodeMap;
    u16 glbMasterNid;
    u16 reserve;
} EVENT_CLUSTER_CHANGE_S;

// Disk events 2, 3, 5, 6, 163 and 164. Wire: five u32.
#define EVENT_DISK_PARTITION_ZOZOVE 3u
typedef struct {
    u32 logicDiskId;
    u32 diskInfo1;
    u32 diskInfo2;
    u32 partitionType;
    u32 diskInfo3;
} EVENT_DISK_CHANGE_S;

// Event 53: a node bit map of up to 64 bytes, node n at bit n % 8 of byte
// n / 8, passed as its bytes.
#define EVENT_ONLINE_UPGRADE_MAP_LEN 64u

// Event 54. Wire: three u32.
typedef struct {
    u32 upgradeStatus;
    u32 upgradeMode;
    u32 reserve;
} EVENT_UPGRADE_STATUS_S;

typedef void (*EVENT_PROXY_NOTIFY_FUNC)(u32 eventId, void *param, u32 paramLen);

// Starts receiving events on this process's messaging endpoint (which must be
// started). localSid is this process's sid. Again after success: 0.
s32 initEventProxy(u32 localSid);
// Stops receiving; registrations are kept.
s32 exitEventProxy(void);

// Adds / removes one callback of one event. A pair registered twice, a null
// callback or a pair that is not registered gives -1.
s32 regEventProxyNotify(u32 eventId, EVENT_PROXY_NOTIFY_FUNC func);
s32 unRegEventProxyNotify(u32 eventId, EVENT_PROXY_NOTIFY_FUNC func);

// Raises a system event (such as 145, a new master serving) with the event
// service. 0 once the message is on its way, -1 when it cannot be sent.
s32 sendVornClusterSysEvent(u32 eventId);
// Raises an error-code event with up to EVENT_PROXY_ERROR_DATA_MAX bytes of
// data (data may be NULL when dataLen is 0).
s32 sendVornErrorCodeEvent(u32 errorCode, const void *data, u32 dataLen);

// For the event service and tests: sends event eventId to the process
// (nid, sid). param is the event's record (or its bytes for events without
// one) and is encoded for the wire here.
s32 sendEventProxyEvent(u16 nid, u16 sid, u32 eventId, const void *param, u32 paramLen);

#ifdef __cplusplus
}
#endif

#endif
