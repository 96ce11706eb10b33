// The start of the device partition: md200 checked, grown, made and mounted
// and its file system checked, and only then the listening for file-system
// faults and the handling of disk events begun.
#include "server/core/cls_info.h"
#include "server/core/mon_adaptor.h"
#include "server/storage/partition/disk_event.h"
#include "server/storage/partition/raid_partition.h"
#include "server/proto/vorn_log.h"

namespace {

// Start-work feature bit that forces the repair of md200.
constexpr u64 kForceRepairMd200 = 64;
// Configuration detail bit of a mounted RAID.
constexpr u64 kConfDetailRaid = 4;

}  // namespace

s32 startVornDevicePartition()
{
    u64 features = 0;
    getServerStartWorkFeature(&features);
    bool force = (features & kForceRepairMd200) != 0;
    s32 ret = checkRaidPartition();
    if (ret != 0) {
        VORN_LOG_WARN("check raid partition failed.ret:%d", ret);
    } else if ((ret = growRaidPartition()) != 0) {
        VORN_LOG_WARN("grow raid partition failed.ret:%d", ret);
    } else if ((ret = initRaidPartition(force)) != 0) {
        VORN_LOG_WARN("init raid partition failed.ret:%d", ret);
    } else if ((ret = mountRaidPartition(force)) != 0) {
        VORN_LOG_WARN("mount raid partition failed.ret:%d", ret);
    } else {
        s32 bitmap = 0;
        (void)getVornClsNodeBitmap(&bitmap);
        // The check is skipped only when this node is known to be the only one
        // that can be relied on; when that cannot be told, it runs.
        if (vornQueryOnlyOneNodeOk(bitmap) != VornOnlyOneNode::Yes && (ret = vornRaidFsCheck()) != 0) {
            VORN_LOG_WARN("check raid fs failed. ret: %d", ret);
        }
    }
    if (ret != 0) {
        vornSendNodeIsolateAlarm(false);
        return VORN_RAID_ISOLATE;
    }
    vornSendNodeIsolateAlarm(true);
    (void)startListenFsFaultEvent();
    (void)startHandleRaidFault();
    (void)addConfOperSuccResult(kConfDetailRaid);
    return 0;
}
