// The block device that holds the bench's work: how many bytes a load wrote
// to it and what share of the load's time it was busy, read from the
// kernel's counters (/proc/diskstats) before and after. Every node and every
// etcd member writes to that one device, so the bytes per committed write
// and the busy share say whether the disk, not a node, set a load's pace.
// Other writers of the device (a build, another bench) count too: measure on
// a quiet machine.
#ifndef VORN_BENCH_CLUSTER_DISK_METER_H
#define VORN_BENCH_CLUSTER_DISK_METER_H

#include <string>

#include "platform/types.h"

namespace clusterbench {

struct DiskUse {
    bool known = false;
    double bytesWritten = 0;
    double busyShare = 0;  // 0 to 1 of the time measured
};

// The device's counters at one moment.
struct DiskMark {
    bool known = false;
    u64 sectorsWritten = 0;
    u64 busyMs = 0;
};

// Watches the device holding dir from now on; a directory on no listed
// device (tmpfs, an overlay) leaves every use unknown.
void watchDiskOf(const std::string &dir);
DiskMark markDisk();
DiskUse diskUseSince(const DiskMark &mark, double seconds);

}  // namespace clusterbench

#endif
