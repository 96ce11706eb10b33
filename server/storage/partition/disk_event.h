// Disk events and file-system faults that change the RAID while the server
// runs. Disk events of the event proxy are filtered, queued and handled one per
// 2-second tick by the RAID fault thread, which also runs the periodic RAID
// jobs and the monitor's update-RAID request. File-system faults of the kernel
// arrive on a netlink socket; a fault on md200 or the NVRAM partition becomes a
// file-system repair request to the cluster monitor.
#ifndef VORN_SERVER_STORAGE_DISK_EVENT_H
#define VORN_SERVER_STORAGE_DISK_EVENT_H

#include "platform/types.h"

// Event ids handled here; 7 is the internal update-RAID event.
constexpr u32 VORN_DISK_EVENT_ANY = 1;
constexpr u32 VORN_DISK_EVENT_RECOVER = 2;
constexpr u32 VORN_DISK_EVENT_OUT = 3;
constexpr u32 VORN_DISK_EVENT_IMPEND_FAIL = 5;
constexpr u32 VORN_DISK_EVENT_SLOW = 6;
constexpr u32 VORN_DISK_EVENT_UPDATE_RAID = 7;
constexpr u32 VORN_DISK_EVENT_ROOT_POWEROFFON = 163;
constexpr u32 VORN_DISK_EVENT_ROOT_RECOVERY = 164;
// Capacity of the disk event queue.
constexpr u32 VORN_DISK_EVENT_QUEUE_LEN = 512;
// Length of the event proxy's disk event parameter, and the zozove partition.
constexpr u32 VORN_DISK_EVENT_PARAM_LEN = 20;
constexpr u32 VORN_DISK_PARTITION_ZOZOVE = 3;
// Monitor operation that asks for a file-system repair.
constexpr u32 VORN_MON_OP_FS_REPAIR = 17;
// Netlink port of the server's file-system listener.
constexpr int VORN_NETLINK_PORT = 603;
// One tick of the RAID fault thread (units of 10 ms), and the listener's pause.
constexpr u32 VORN_RAID_TICK = 200;
constexpr u32 VORN_FS_LISTEN_PAUSE = 300;

typedef void (*DiskEventCallback)(s32 result, void *userData);

// One queued event (24 bytes): allocated by the producer, freed by the RAID
// fault thread once handled.
struct DiskEventEntry {
    u32 logicDiskId;
    u32 eventId;
    DiskEventCallback callback;
    void *userData;
};

// Job table of the RAID fault thread: each job runs on the ticks that are a
// multiple of its period.
struct VornMdadmJob {
    u64 period;
    s32 (*job)();
};
extern const VornMdadmJob vornMdadmManagerCtrl[3];

// Init step "init device partition" and its fini.
s32 initVornDevicePartition();
s32 desotryVornDevicePartition();
// Released by the RAID start step once md200 is mounted (only the first call acts).
s32 startListenFsFaultEvent();
s32 startHandleRaidFault();

// 0, or -1 (the caller keeps and frees the entry).
s32 addEventToDiskEventQueue(DiskEventEntry *entry);
// The oldest entry, or null at once.
DiskEventEntry *fetchEventFromDiskEventQueue();

// Event-proxy callback of the disk events.
void processDiskEvent(u32 eventId, void *param, u32 paramLen);
// Netlink callback: the faulty device's name follows the payload's first u32.
void processFsFaultEvent(const void *payload);

// One job of the table: handles at most one queued event, in state 3 or 6.
s32 handleRaidDiskEvent();
s32 handleDiskEvent(const DiskEventEntry *entry);
// Runs the jobs due on one tick of the RAID fault thread.
void runVornMdadmManagerTick(u64 tick);

// Number of ticks the RAID fault thread has run (for tests).
u64 getVornRaidTickCount();
// Tests: the thread stops running jobs (it only sleeps from then on), so a
// test program can end while it lives.
void pauseVornRaidFaultThreadForTest();

#endif
