/*
 * Converts the monitor's structures to archive records and back. On the way out a create function
 * makes an archive, an add function starts the record in it, and an OArchive function writes the
 * items. On the way in a get function moves to the first record and an IArchive function reads the
 * items by the same ids. Item calls return nothing that is looked at; the archive's last error is
 * checked after a group of them. Builders give back a complete archive or null, never a
 * half-filled one.
 */
#include "sentinel/cls_mon_serialize.h"

#include <string.h>

#include "sentinel/cls_mon_log.h"

namespace {

// The item functions below make their calls in a row and look here once after the group, so one
// failed item fails the group.
s32 lastError(ARCHIVE_OBJ_S *archive) { return archive->ops->getLastError(archive); }

// Needed after a tolerated failure; otherwise the next check of lastError would still see it and
// blame an item that was read correctly.
void clearError(ARCHIVE_OBJ_S *archive) { archive->ops->clearLastError(archive); }

// Positions a received archive on its first record, with the protocol's code
// for absent items.
s32 startFirstRecord(ARCHIVE_OBJ_S *archive)
{
    (void)setArchiveObjAbsentItemError(archive, ARCHIVE_ERR_ITEM_ABSENT_MON);
    (void)mvArchiveObjFristOperPos(archive);
    // The call needs somewhere to put the opcode, but it is dropped here. getClsMonProcMutexArch
    // does these steps itself because it has to tell two opcodes apart.
    u64 opcode = 0;
    return IArchiveStartObjOper(archive, &opcode);
}

// Lets null through, so a creating call can be wrapped directly and its result checked afterwards.
ARCHIVE_OBJ_S *withMonAbsentCode(ARCHIVE_OBJ_S *archive)
{
    if (archive != nullptr) {
        (void)setArchiveObjAbsentItemError(archive, ARCHIVE_ERR_ITEM_ABSENT_MON);
    }
    return archive;
}

}  // namespace

// Archives for the monitor's ordinary records come from here, so that a missing item gives the
// code IArchiveHeartBeatInfo compares with. The mutex records use a smaller archive of their own,
// see startProcMutexArch.
ARCHIVE_OBJ_S *newClsMonArchive()
{
    return withMonAbsentCode(newArchiveObj(CLS_MON_ARCHIVE_RECORD_NUM, CLS_MON_ARCHIVE_ITEM_NUM));
}

// ---- item writers and readers ------------------------------------------------

s32 OArchiveMonServInfo(ARCHIVE_OBJ_S *archive, u16 masterId, u32 nodeMap, u16 slaveId, u32 epoch, u32 schema,
                        u16 writeMode, u16 initFlag)
{
    ARCHIVE_OPS_S *ops = archive->ops;
    ops->setUint16(archive, CLS_MON_MASTER_ID_ITEM, masterId);
    ops->setUint32(archive, CLS_MON_ONLINE_NODE_ITEM, nodeMap);
    ops->setUint16(archive, CLS_MON_SLAVE_ID_ITEM, slaveId);
    ops->setUint32(archive, CLS_MON_EPOCH_ITEM, epoch);
    ops->setUint32(archive, CLS_MON_SCHEMA_ITEM, schema);
    // writeMode and initFlag travel in the items named reserve 1 and 2, and IArchiveMonServInfo
    // reads them back from there. The site version record uses the same two ids for its own
    // reserve fields, so the two sets of items must not share a record.
    ops->setUint16(archive, CLS_MON_RESERVE1_ITEM, writeMode);
    ops->setUint16(archive, CLS_MON_RESERVE2_ITEM, initFlag);
    // Written as 0 to fill the items; the reader below does not fetch them.
    ops->setUint32(archive, CLS_MON_RESERVE3_ITEM, 0);
    ops->setUint64(archive, CLS_MON_RESERVE4_ITEM, 0);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("set start info to archive failed(ret=%d).", ret);
    }
    return ret;
}

// The seven items are required: if one is missing the whole read fails. The getters write straight
// into info, so after a failure it may be partly filled and should not be used.
s32 IArchiveMonServInfo(ARCHIVE_OBJ_S *archive, MON_VORN_CLS_INFO_S *info)
{
    ARCHIVE_OPS_S *ops = archive->ops;
    ops->getUint16(archive, CLS_MON_MASTER_ID_ITEM, &info->masterNid);
    ops->getUint32(archive, CLS_MON_ONLINE_NODE_ITEM, &info->nodeMap);
    ops->getUint16(archive, CLS_MON_SLAVE_ID_ITEM, &info->slaveNid);
    ops->getUint32(archive, CLS_MON_EPOCH_ITEM, &info->epoch);
    ops->getUint32(archive, CLS_MON_SCHEMA_ITEM, &info->schema);
    ops->getUint16(archive, CLS_MON_RESERVE1_ITEM, &info->writeMode);
    ops->getUint16(archive, CLS_MON_RESERVE2_ITEM, &info->initFlag);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("get start info to archive failed(ret=%d).", ret);
    }
    return ret;
}

// Writes the block with whatever length it is given; addMonDirtyFlagToArch checks the length
// before calling.
s32 OArchiveMonDirtyFlag(ARCHIVE_OBJ_S *archive, const void *dirtyFlag, u32 length)
{
    archive->ops->setBlob(archive, CLS_MON_DIRTY_FLAG_ITEM, dirtyFlag, length);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("set dirty info to archive failed(ret=%d).", ret);
    }
    return ret;
}

// An absent block leaves the record unchanged. A block of another length than
// the 24-byte record is refused: copying it could not be right either way.
s32 IArchiveMonDirtyFlag(ARCHIVE_OBJ_S *archive, MON_VORN_CLS_INFO_S *info)
{
    u8 *data = nullptr;
    u32 len = 0;
    archive->ops->getBlob(archive, CLS_MON_DIRTY_FLAG_ITEM, &data, &len);
    s32 ret = lastError(archive);
    if (ret != 0) {
        // The feature, RAID and upgrade items are read after this one. With the error left
        // standing, readOptional would take each of them as failed and turn it into 0.
        clearError(archive);
        CLS_MON_LOG_ERR("get dirty flag failed.");
        // Any read error counts as absent here, not just the absent code, and the caller goes on
        // with the record as it was.
        return 0;
    }
    if (data == nullptr || len != sizeof(info->vornDirtyFalg)) {
        CLS_MON_LOG_ERR("get dirty flag failed, length %u is not %zu.", len, sizeof(info->vornDirtyFalg));
        return -1;
    }
    // The bytes are copied out, so info does not depend on the pointer into the archive once the
    // archive is released.
    memcpy(&info->vornDirtyFalg, data, sizeof(info->vornDirtyFalg));
    return 0;
}

// Adds its item to the record already started in the archive; it does not start one.
s32 OArchiveMonstartWorkFeature(ARCHIVE_OBJ_S *archive, u64 feature)
{
    archive->ops->setUint64(archive, CLS_MON_VORN_FEATURE_ITEM, feature);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("set dirty info to archive failed(ret=%d).", ret);
    }
    return ret;
}

namespace {
// Optional items of the server information: absence reads as 0.
template <typename T, typename Getter>
void readOptional(ARCHIVE_OBJ_S *archive, u32 item, T *out, Getter getter)
{
    // The getter is a member pointer into the ops table, so one body serves the 16, 32 and 64-bit
    // items. T has to match the width the chosen getter writes.
    T value = 0;
    (archive->ops->*getter)(archive, item, &value);
    if (lastError(archive) != 0) {
        clearError(archive);
        CLS_MON_LOG_ERR("get feature mode failed.");
        // Reset again in case the failed getter left something in value. Every error is treated as
        // absence, not only the absent code.
        value = 0;
    }
    *out = value;
}
}  // namespace

// Cannot fail, since a missing item becomes 0; that is why getClsMonServInfoArch ignores the
// result of this reader and of the next two.
s32 IArchiveMonstartWorkFeature(ARCHIVE_OBJ_S *archive, MON_VORN_CLS_INFO_S *info)
{
    u64 value = 0;
    readOptional(archive, CLS_MON_VORN_FEATURE_ITEM, &value, &ARCHIVE_OPS_S::getUint64);
    info->startWorkFeature = value;
    return 0;
}

s32 OArchiveMonRaidFlag(ARCHIVE_OBJ_S *archive, u32 raidFlag)
{
    archive->ops->setUint32(archive, CLS_MON_RAID_FLAG_ITEM, raidFlag);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("set raid flag to archive failed(ret=%d).", ret);
    }
    return ret;
}

// Overwrites the field even when the item is missing, so a value the caller had put there does not
// survive. The dirty flag reader behaves differently and keeps it.
s32 IArchiveMonRaidFlag(ARCHIVE_OBJ_S *archive, MON_VORN_CLS_INFO_S *info)
{
    u32 value = 0;
    readOptional(archive, CLS_MON_RAID_FLAG_ITEM, &value, &ARCHIVE_OPS_S::getUint32);
    info->raidFlag = value;
    return 0;
}

s32 OArchiveMonUpgradeStatus(ARCHIVE_OBJ_S *archive, u16 upgradeStatus)
{
    archive->ops->setUint16(archive, CLS_MON_UPGRADE_STATUS_ITEM, upgradeStatus);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("set upgradeStatus to archive failed(ret=%d).", ret);
    }
    return ret;
}

s32 IArchiveMonUpgradeStatus(ARCHIVE_OBJ_S *archive, MON_VORN_CLS_INFO_S *info)
{
    // Must stay u16: readOptional passes its address type on to getUint16, and the writer stores
    // the item with setUint16.
    u16 value = 0;
    readOptional(archive, CLS_MON_UPGRADE_STATUS_ITEM, &value, &ARCHIVE_OPS_S::getUint16);
    info->upgradeStatus = value;
    return 0;
}

s32 OArchiveHeartBeatInfo(ARCHIVE_OBJ_S *archive, const MON_VORN_HEARTBEAT_S *hb)
{
    ARCHIVE_OPS_S *ops = archive->ops;
    ops->setUint16(archive, CLS_MON_HEART_BEAT_NODE_ID_ITEM, hb->nid);
    ops->setUint16(archive, CLS_MON_HEART_BEAT_ENGINEID_ITEM, hb->engineId);
    ops->setUint16(archive, CLS_MON_HEART_BEAT_VERSION_ITEM, hb->version);
    ops->setUint32(archive, CLS_MON_HEART_BEAT_EPOCH_ITEM, hb->epoch);
    ops->setUint32(archive, CLS_MON_HEART_BEAT_ROLE_ITEM, hb->role);
    ops->setUint32(archive, CLS_MON_HEART_BEAT_STATUS_ITEM, hb->status);
    ops->setUint32(archive, CLS_MON_HEART_BEAT_SCHEMA_VERSION_ITEM, hb->schemaVersion);
    ops->setUint16(archive, CLS_MON_HEART_BEAT_SID_ITEM, hb->sid);
    ops->setUint16(archive, CLS_MON_HEART_BEAT_RESERVE0_ITEM, hb->reserve0);
    ops->setUint16(archive, CLS_MON_HEART_BEAT_RESERVE1_ITEM, hb->reserve1);
    ops->setUint32(archive, CLS_MON_HEART_BEAT_RESERVE2_ITEM, hb->reserve2);
    ops->setUint32(archive, CLS_MON_HEART_BEAT_RESERVE3_ITEM, hb->reserve3);
    ops->setUint64(archive, CLS_MON_HEART_BEAT_STARTTIME_ITEM, hb->startTime);
    // The reader treats this word and the next one as optional, but they are written every time.
    ops->setUint64(archive, CLS_MON_VORN_SUPPORT_FEATURE_ITEM, hb->supportFeature);
    ops->setUint64(archive, CLS_MON_VORN_CUR_WORK_FEATURE_ITEM, hb->curWorkFeature);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("set heart beat info to archive failed(ret=%d).", ret);
    }
    return ret;
}

// Reads in two stages. The first thirteen items are required, and the check after them returns any
// error. The two feature words follow and may be absent, so they need a check of their own.
s32 IArchiveHeartBeatInfo(ARCHIVE_OBJ_S *archive, MON_VORN_HEARTBEAT_S *hb)
{
    ARCHIVE_OPS_S *ops = archive->ops;
    ops->getUint16(archive, CLS_MON_HEART_BEAT_NODE_ID_ITEM, &hb->nid);
    ops->getUint16(archive, CLS_MON_HEART_BEAT_ENGINEID_ITEM, &hb->engineId);
    ops->getUint16(archive, CLS_MON_HEART_BEAT_VERSION_ITEM, &hb->version);
    ops->getUint32(archive, CLS_MON_HEART_BEAT_EPOCH_ITEM, &hb->epoch);
    ops->getUint32(archive, CLS_MON_HEART_BEAT_ROLE_ITEM, &hb->role);
    ops->getUint32(archive, CLS_MON_HEART_BEAT_STATUS_ITEM, &hb->status);
    ops->getUint32(archive, CLS_MON_HEART_BEAT_SCHEMA_VERSION_ITEM, &hb->schemaVersion);
    ops->getUint16(archive, CLS_MON_HEART_BEAT_SID_ITEM, &hb->sid);
    ops->getUint16(archive, CLS_MON_HEART_BEAT_RESERVE0_ITEM, &hb->reserve0);
    ops->getUint16(archive, CLS_MON_HEART_BEAT_RESERVE1_ITEM, &hb->reserve1);
    ops->getUint32(archive, CLS_MON_HEART_BEAT_RESERVE2_ITEM, &hb->reserve2);
    ops->getUint32(archive, CLS_MON_HEART_BEAT_RESERVE3_ITEM, &hb->reserve3);
    ops->getUint64(archive, CLS_MON_HEART_BEAT_STARTTIME_ITEM, &hb->startTime);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("get heart beat info to archive failed(ret=%d).", ret);
        return ret;
    }
    // The two feature words came later: an older sender leaves them out.
    u64 support = hb->supportFeature;
    // Both words are read into locals that start from the caller's values and are stored only when
    // both arrived. If one is absent, neither field changes, so hb never mixes a new word with an
    // old one. The caller should therefore fill in sensible defaults beforehand.
    u64 curWork = hb->curWorkFeature;
    ops->getUint64(archive, CLS_MON_VORN_SUPPORT_FEATURE_ITEM, &support);
    ops->getUint64(archive, CLS_MON_VORN_CUR_WORK_FEATURE_ITEM, &curWork);
    ret = lastError(archive);
    // Works only when the archive uses the monitor's absent code, which startFirstRecord sets
    // before reading. Another code would land in the check below and reject the heartbeat.
    if (ret == ARCHIVE_ERR_ITEM_ABSENT_MON) {
        clearError(archive);
        return 0;
    }
    if (ret != 0) {
        CLS_MON_LOG_ERR("get heart beat info to archive failed(ret=%d).", ret);
        return ret;
    }
    hb->supportFeature = support;
    hb->curWorkFeature = curWork;
    return 0;
}

s32 OArchiveCliRetInfo(ARCHIVE_OBJ_S *archive, const MON_VORN_OP_RESULT_S *result)
{
    ARCHIVE_OPS_S *ops = archive->ops;
    ops->setUint16(archive, CLS_MON_RETURN_RESULT_NODE_ID_ITEM, result->nid);
    // The enumerated result goes out as an unsigned word; IArchiveCliRetInfo checks its range
    // before turning it back.
    ops->setUint32(archive, CLS_MON_RETURN_RESULT_ITEM, static_cast<u32>(result->opResult));
    ops->setUint64(archive, CLS_MON_RETURN_DETAIL_RESULT_ITEM, result->opResultDetailMap);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("set cluster monitor client return info to archive failed(ret=%d).", ret);
    }
    return ret;
}

// The node id and the result are required: a record without them is not a
// result. Only the detail map is optional (0 when absent).
s32 IArchiveCliRetInfo(ARCHIVE_OBJ_S *archive, MON_VORN_OP_RESULT_S *result)
{
    ARCHIVE_OPS_S *ops = archive->ops;
    // Read into a plain integer first, because the value comes from another node and may lie
    // outside the enumeration.
    u32 opResult = 0;
    ops->getUint16(archive, CLS_MON_RETURN_RESULT_NODE_ID_ITEM, &result->nid);
    ops->getUint32(archive, CLS_MON_RETURN_RESULT_ITEM, &opResult);
    s32 ret = lastError(archive);
    if (ret != 0) {
        // At most one such line per 20 seconds from this call site; the ones held back are counted
        // and reported with the next that passes.
        CLS_MON_LOG_LIMIT(20, DBG_LOG_ERROR, "get cluster monitor client return info to archive failed(ret=%d).",
                          ret);
        return ret;
    }
    // A code past the enumeration is not a result any client sends, and
    // holding it in the enumerated field would be undefined.
    if (opResult > static_cast<u32>(MON_VORN_OP_RESULT_BUTT)) {
        CLS_MON_LOG_LIMIT(20, DBG_LOG_ERROR, "get cluster monitor client return info failed, unknown result %u.",
                          opResult);
        return -1;
    }
    result->opResult = static_cast<CLS_MON_OP_RESULT_E>(opResult);
    u64 detail = 0;
    ops->getUint64(archive, CLS_MON_RETURN_DETAIL_RESULT_ITEM, &detail);
    ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_LIMIT(20, DBG_LOG_ERROR, "get cluster monitor client return info to archive failed(ret=%d).",
                          ret);
        // Clearing keeps the missing detail map from showing up as an error in a later read of the
        // same archive.
        clearError(archive);
        detail = 0;
    }
    result->opResultDetailMap = detail;
    return 0;
}

// The result is signed, unlike the client result above, so negative codes arrive unchanged.
s32 OArchiveMonAck(ARCHIVE_OBJ_S *archive, s32 result)
{
    archive->ops->setInt32(archive, CLS_MON_RESULT_ITEM, result);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("cluster monitor set archive ack failed.");
    }
    return ret;
}

// Hands back the archive's own error code; getClsMonAckArch reduces it to -1.
s32 IArchiveMonAck(ARCHIVE_OBJ_S *archive, s32 *result)
{
    archive->ops->getInt32(archive, CLS_MON_RESULT_ITEM, result);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("cluster monitor get archive ack failed.");
    }
    return ret;
}

// Carries just the node id of the master server; the record around it is started by
// addClsMonHbAckToArch.
s32 OArchiveClsMonHbAck(ARCHIVE_OBJ_S *archive, const HEART_BEAT_ACK_S *hbAck)
{
    archive->ops->setUint16(archive, CLS_MON_HEART_BEAT_ACK_ITEM, hbAck->masterServNid);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("set cluster monitor heart beat ack to archive failed(ret=%d).", ret);
    }
    return ret;
}

s32 IArchiveClsMonHbAck(ARCHIVE_OBJ_S *archive, HEART_BEAT_ACK_S *hbAck)
{
    archive->ops->getUint16(archive, CLS_MON_HEART_BEAT_ACK_ITEM, &hbAck->masterServNid);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("get cluster monitor heart beat ack to archive failed(ret=%d).", ret);
    }
    return ret;
}

s32 OArchiveClsMonVornServInfo(ARCHIVE_OBJ_S *archive, u16 masterId)
{
    archive->ops->setUint16(archive, CLS_MON_VORN_SERV_MASTER_ITEM, masterId);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("cluster monitor get archive ack failed.");
    }
    return ret;
}

s32 OArchiveMonServVersion(ARCHIVE_OBJ_S *archive, const MON_VORN_SITE_VERSION_S *version)
{
    ARCHIVE_OPS_S *ops = archive->ops;
    ops->setUint16(archive, CLS_MON_SITE_VERSION_ITEM, version->version);
    ops->setUint16(archive, CLS_MON_SITE_MIN_VERSION_ITEM, version->minVersion);
    // These are the ids OArchiveMonServInfo uses for the write mode and the init flag. What they
    // mean depends on the record's opcode, so a reader has to match the record it opens.
    ops->setUint16(archive, CLS_MON_RESERVE1_ITEM, version->reserve1);
    ops->setUint16(archive, CLS_MON_RESERVE2_ITEM, version->reserve2);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("set site version to archive failed(ret=%d).", ret);
    }
    return ret;
}

s32 IArchiveMonServVersion(ARCHIVE_OBJ_S *archive, MON_VORN_SITE_VERSION_S *version)
{
    ARCHIVE_OPS_S *ops = archive->ops;
    ops->getUint16(archive, CLS_MON_SITE_VERSION_ITEM, &version->version);
    ops->getUint16(archive, CLS_MON_SITE_MIN_VERSION_ITEM, &version->minVersion);
    ops->getUint16(archive, CLS_MON_RESERVE1_ITEM, &version->reserve1);
    ops->getUint16(archive, CLS_MON_RESERVE2_ITEM, &version->reserve2);
    s32 ret = lastError(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR("get site version from archive failed(ret=%d).", ret);
    }
    return ret;
}

// Unlike most writers here, the four process mutex functions log nothing on failure and leave it
// to their callers, which only turn it into null or -1.
s32 OArchiveLockProcessDes(ARCHIVE_OBJ_S *archive, u32 procId, u32 timeout)
{
    archive->ops->setUint32(archive, VORN_PROCESS_MUTEX_ID_ITEM, procId);
    archive->ops->setUint32(archive, VORN_PROCESS_MUTEX_TIME_ITEM, timeout);
    return lastError(archive);
}

// Both items are required. Use it only for a lock record: an unlock record has no timeout item and
// would fail here.
s32 IArchiveLockProcessDes(ARCHIVE_OBJ_S *archive, u32 *procId, u32 *timeout)
{
    archive->ops->getUint32(archive, VORN_PROCESS_MUTEX_ID_ITEM, procId);
    archive->ops->getUint32(archive, VORN_PROCESS_MUTEX_TIME_ITEM, timeout);
    return lastError(archive);
}

s32 OArchiveUnlockProcessDes(ARCHIVE_OBJ_S *archive, u32 procId)
{
    archive->ops->setUint32(archive, VORN_PROCESS_MUTEX_ID_ITEM, procId);
    return lastError(archive);
}

s32 IArchiveUnlockProcessDes(ARCHIVE_OBJ_S *archive, u32 *procId)
{
    archive->ops->getUint32(archive, VORN_PROCESS_MUTEX_ID_ITEM, procId);
    return lastError(archive);
}

// ---- record starters ---------------------------------------------------------

namespace {
// Starts a record; the texts name the record in the failure lines.
s32 startRecord(ARCHIVE_OBJ_S *archive, u64 opcode, const char *nullText, const char *startText)
{
    // Checked here once for the add functions, since OArchiveStartObjOper is the first to use the
    // archive.
    if (archive == nullptr) {
        CLS_MON_LOG_ERR("%s", nullText);
        return -1;
    }
    s32 ret = OArchiveStartObjOper(archive, opcode);
    if (ret != 0) {
        // startText is itself the format string, so it must contain exactly one %d for ret.
        // nullText is printed through "%s" and may hold anything.
        CLS_MON_LOG_ERR(startText, ret);
        return -1;
    }
    return 0;
}

constexpr const char *kStartNull = "cluster monitor add start to archive failed, archive is NULL.";
// Used as a format by startRecord, so the %d has to stay; the texts before and after it are
// printed as plain strings.
constexpr const char *kStartFail = "cluster monitor add start to archive failed, start archive failed (error code:%d).";
constexpr const char *kOArchFail = "cluster monitor OArchive server info failed.";
}  // namespace

s32 addMonServInfoToArch(ARCHIVE_OBJ_S *archive, u16 masterId, u32 nodeMap, u16 slaveId, u32 epoch, u32 schema,
                         u16 writeMode, u16 initFlag, u64 opcode)
{
    // The record has to be open before items can be written. The add functions for the dirty flag,
    // feature, RAID flag and upgrade status open none and rely on this one having run first.
    if (startRecord(archive, opcode, kStartNull, kStartFail) != 0) {
        return -1;
    }
    if (OArchiveMonServInfo(archive, masterId, nodeMap, slaveId, epoch, schema, writeMode, initFlag) != 0) {
        CLS_MON_LOG_ERR("%s", kOArchFail);
        return -1;
    }
    return 0;
}

s32 addMonSiteVersionToArch(ARCHIVE_OBJ_S *archive, const MON_VORN_SITE_VERSION_S *siteVersion, u64 opcode)
{
    if (startRecord(archive, opcode, kStartNull, kStartFail) != 0) {
        return -1;
    }
    // siteVersion is not checked for null here; createClsMonSiteVersionArch does that before
    // calling.
    if (OArchiveMonServVersion(archive, siteVersion) != 0) {
        CLS_MON_LOG_ERR("%s", kOArchFail);
        return -1;
    }
    return 0;
}

s32 addHeartBeatInfoToArch(ARCHIVE_OBJ_S *archive, const MON_VORN_HEARTBEAT_S *hb)
{
    // The opcode is fixed because this layout belongs to heartbeats only, whereas the server info
    // and site version functions take theirs from the caller.
    if (startRecord(archive, CLS_MON_OPER_HEART_BEAT, kStartNull, kStartFail) != 0) {
        return -1;
    }
    if (OArchiveHeartBeatInfo(archive, hb) != 0) {
        CLS_MON_LOG_ERR("%s", kOArchFail);
        return -1;
    }
    return 0;
}

s32 addMonCliRetInfoToArch(ARCHIVE_OBJ_S *archive, const MON_VORN_OP_RESULT_S *result)
{
    // Client results of every operation go out under this one opcode; what tells them apart is in
    // the items, namely the node id, the result and the detail map.
    if (startRecord(archive, CLS_MON_RET_ACK, "cluster monitor add client result to archive failed, archive is NULL.",
                    "cluster monitor add client result to archive failed, start archive failed (error code:%d).") !=
        0) {
        return -1;
    }
    if (OArchiveCliRetInfo(archive, result) != 0) {
        CLS_MON_LOG_ERR("cluster monitor OArchive start result info failed.");
        return -1;
    }
    return 0;
}

s32 addClsMonAckToArch(ARCHIVE_OBJ_S *archive, s32 result)
{
    // The same opcode as the heartbeat ack below, but with the signed result item instead of the
    // master's node id. The opcode alone does not tell them apart, so the receiver must pick
    // getClsMonAckArch or getClsMonCliHbAckInfoArch by what it is waiting for.
    if (startRecord(archive, CLS_MON_OPER_HEART_BEAT_ACK, "cluster monitor add ack to archive failed, archive is NULL.",
                    "cluster monitor add ack to archive failed, start archive failed (error code:%d).") != 0) {
        return -1;
    }
    if (OArchiveMonAck(archive, result) != 0) {
        CLS_MON_LOG_ERR("cluster monitor OArchive add ack info failed.");
        return -1;
    }
    return 0;
}

// Counterpart of getClsMonCliHbAckInfoArch, which reads the master's node id from the same item.
s32 addClsMonHbAckToArch(ARCHIVE_OBJ_S *archive, const HEART_BEAT_ACK_S *hbAck)
{
    if (startRecord(archive, CLS_MON_OPER_HEART_BEAT_ACK,
                    "cluster monitor add heart beat ack to archive failed, archive is NULL.",
                    "cluster monitor add heart beat ack to archive failed, start archive failed (error code:%d).") !=
        0) {
        return -1;
    }
    if (OArchiveClsMonHbAck(archive, hbAck) != 0) {
        CLS_MON_LOG_ERR("cluster monitor OArchive add heart beat ack info failed.");
        return -1;
    }
    return 0;
}

// Needs no pointer check beyond the archive's, as the node id comes by value.
s32 addClsMonVornServInfoToArch(ARCHIVE_OBJ_S *archive, u16 masterId)
{
    if (startRecord(archive, CLS_MON_OPER_INFORM_MASTER_NID,
                    "cluster monitor add vorn serv info to archive failed, archive is NULL.",
                    "cluster monitor add vorn serv info to archive failed, start archive failed (error code:%d).") !=
        0) {
        return -1;
    }
    if (OArchiveClsMonVornServInfo(archive, masterId) != 0) {
        CLS_MON_LOG_ERR("cluster monitor OArchive vorn serv info failed.");
        return -1;
    }
    return 0;
}

// Appends to the current record, so a record must have been started first, in practice by
// addMonServInfoToArch.
s32 addMonDirtyFlagToArch(ARCHIVE_OBJ_S *archive, const void *dirtyFlag, u32 length)
{
    if (archive == nullptr) {
        CLS_MON_LOG_ERR("%s", kStartNull);
        return -1;
    }
    // A wrong length is stopped before sending, because IArchiveMonDirtyFlag would refuse the
    // block and with it the whole server information. A null block is refused with the same
    // message, even if the length printed is right.
    if (dirtyFlag == nullptr || length != CLS_MON_DIRTY_FLAG_LEN) {
        CLS_MON_LOG_ERR("cluster monitor add dirty flag refused, length %u is not %u.", length,
                        static_cast<u32>(CLS_MON_DIRTY_FLAG_LEN));
        return -1;
    }
    if (OArchiveMonDirtyFlag(archive, dirtyFlag, length) != 0) {
        CLS_MON_LOG_ERR("%s", kOArchFail);
        return -1;
    }
    return 0;
}

namespace {
// Shared body for the single-item appends: checks the archive, writes one item into the record
// already open and reduces any error to -1. The value is passed on to the writer, whose parameter
// type sets the width of the item.
template <typename Writer, typename T>
s32 appendItem(ARCHIVE_OBJ_S *archive, Writer writer, T value)
{
    if (archive == nullptr) {
        CLS_MON_LOG_ERR("%s", kStartNull);
        return -1;
    }
    if (writer(archive, value) != 0) {
        CLS_MON_LOG_ERR("%s", kOArchFail);
        return -1;
    }
    return 0;
}
}  // namespace

s32 addMonstartWorkFeatureToArch(ARCHIVE_OBJ_S *archive, u64 feature)
{
    return appendItem(archive, OArchiveMonstartWorkFeature, feature);
}

s32 addMonRaidFlagToArch(ARCHIVE_OBJ_S *archive, u32 raidFlag)
{
    return appendItem(archive, OArchiveMonRaidFlag, raidFlag);
}

s32 addMonUpgradeStatusToArch(ARCHIVE_OBJ_S *archive, u16 upgradeStatus)
{
    return appendItem(archive, OArchiveMonUpgradeStatus, upgradeStatus);
}

// ---- builders ------------------------------------------------------------------

namespace {
// Takes over the archive and ends its life, so a builder can leave with a single return on any
// failure. The archive is null when its creation was what failed.
ARCHIVE_OBJ_S *failBuild(ARCHIVE_OBJ_S *archive, const char *text)
{
    CLS_MON_LOG_ERR("%s", text);
    freeArchiveObj(archive);
    return nullptr;
}
}  // namespace

ARCHIVE_OBJ_S *createClsMonHbInfoArch(const MON_VORN_HEARTBEAT_S *hb)
{
    ARCHIVE_OBJ_S *archive = newClsMonArchive();
    // The archive is created before the input is looked at, so a null hb also has to go through
    // failBuild; a bare return would leak the archive. The other builders that take a pointer
    // follow the same pattern.
    if (archive == nullptr || hb == nullptr) {
        return failBuild(archive, "cluster monitor create heart beat info failed.");
    }
    if (addHeartBeatInfoToArch(archive, hb) != 0) {
        return failBuild(archive, "cluster monitor add heart beat info to archive failed.");
    }
    return archive;
}

// The length is that of the dirty flag block, not of servInfo. Any value other than
// CLS_MON_DIRTY_FLAG_LEN makes the whole build fail, even though the rest of the structure is
// fine.
ARCHIVE_OBJ_S *createClsMonServInfoArch(const MON_VORN_CLS_INFO_S *servInfo, u32 length)
{
    ARCHIVE_OBJ_S *archive = newClsMonArchive();
    if (archive == nullptr || servInfo == nullptr) {
        return failBuild(archive, "cluster monitor create server info failed.");
    }
    // Comes first because it starts the record; the four appends after it add their items to that
    // same record.
    if (addMonServInfoToArch(archive, servInfo->masterNid, servInfo->nodeMap, servInfo->slaveNid, servInfo->epoch,
                             servInfo->schema, servInfo->writeMode, servInfo->initFlag, CLS_MON_SERV_INFO) != 0) {
        return failBuild(archive, "cluster monitor add server info to archive failed.");
    }
    VORN_DIRTY_FLAG_VALID_S dirty;
    memcpy(&dirty, &servInfo->vornDirtyFalg, sizeof(dirty));
    if (addMonDirtyFlagToArch(archive, &dirty, length) != 0) {
        return failBuild(archive, "cluster monitor add dirty flag to archive failed.");
    }
    // From here on the items are those the reader treats as optional. They are written even when
    // 0, and a failure to write one still drops the archive.
    if (addMonstartWorkFeatureToArch(archive, servInfo->startWorkFeature) != 0) {
        return failBuild(archive, "cluster monitor add feature mode to archive failed.");
    }
    if (addMonRaidFlagToArch(archive, servInfo->raidFlag) != 0) {
        return failBuild(archive, "cluster monitor add raid flag to archive failed.");
    }
    if (addMonUpgradeStatusToArch(archive, servInfo->upgradeStatus) != 0) {
        return failBuild(archive, "cluster monitor add upgradeStatus to archive failed.");
    }
    return archive;
}

ARCHIVE_OBJ_S *createClsMonSiteVersionArch(const MON_VORN_SITE_VERSION_S *siteVersion)
{
    ARCHIVE_OBJ_S *archive = newClsMonArchive();
    if (archive == nullptr || siteVersion == nullptr) {
        return failBuild(archive, "cluster monitor create server info failed.");
    }
    // Passes CLS_MON_OPER_SITE_VERSION, so the reserve items shared with the server information
    // sit in a record of another kind.
    if (addMonSiteVersionToArch(archive, siteVersion, CLS_MON_OPER_SITE_VERSION) != 0) {
        return failBuild(archive, "cluster monitor add server info to archive failed.");
    }
    return archive;
}

ARCHIVE_OBJ_S *createClsMonCliResultInfoArch(const MON_VORN_OP_RESULT_S *result)
{
    ARCHIVE_OBJ_S *archive = newClsMonArchive();
    if (archive == nullptr || result == nullptr) {
        return failBuild(archive, "create cluster monitor client result failed.");
    }
    // Starts the record under CLS_MON_RET_ACK; getClsMonCliResultInfoArch is the matching reader.
    if (addMonCliRetInfoToArch(archive, result) != 0) {
        return failBuild(archive, "cluster monitor add server info to archive failed.");
    }
    return archive;
}

ARCHIVE_OBJ_S *createClsMonHbAckInfoArch(const HEART_BEAT_ACK_S *hbAck)
{
    ARCHIVE_OBJ_S *archive = newClsMonArchive();
    if (archive == nullptr || hbAck == nullptr) {
        return failBuild(archive, "create cluster monitor heart beat ack failed.");
    }
    if (addClsMonHbAckToArch(archive, hbAck) != 0) {
        return failBuild(archive, "cluster monitor add server info to archive failed.");
    }
    return archive;
}

ARCHIVE_OBJ_S *createClsMonVornServInfoArch(u16 masterId)
{
    ARCHIVE_OBJ_S *archive = newClsMonArchive();
    // With masterId passed by value, failed creation is the only thing to check before writing.
    if (archive == nullptr) {
        return failBuild(archive, "create cluster monitor vorn serv info archive failed.");
    }
    if (addClsMonVornServInfoToArch(archive, masterId) != 0) {
        return failBuild(archive, "cluster monitor add server vorn serv info to archive failed.");
    }
    return archive;
}

// Wraps a bare result code. replyClsMonProcResult writes the same item but under an opcode its
// caller chooses, while this one uses the heartbeat ack opcode.
ARCHIVE_OBJ_S *createClsMonAckInfoArch(s32 result)
{
    ARCHIVE_OBJ_S *archive = newClsMonArchive();
    if (archive == nullptr) {
        return failBuild(archive, "create cluster monitor ack info failed.");
    }
    if (addClsMonAckToArch(archive, result) != 0) {
        return failBuild(archive, "cluster monitor add monitor ack to archive failed.");
    }
    return archive;
}

// Starts no record, so the archive comes back empty. There is nothing to undo on failure, and null
// is returned as it is.
ARCHIVE_OBJ_S *createClsMonStopServInfoArch()
{
    ARCHIVE_OBJ_S *archive = newClsMonArchive();
    if (archive == nullptr) {
        CLS_MON_LOG_ERR("cluster monitor OArchive server info failed.");
    }
    return archive;
}

namespace {
ARCHIVE_OBJ_S *startProcMutexArch(u64 opcode)
{
    // Sized by item count alone, since a mutex message holds one record with one or two items. It
    // does not come from newClsMonArchive, so the absent code has to be set here.
    ARCHIVE_OBJ_S *archive = withMonAbsentCode(createArchiveObjWithItemNum(CLS_MON_PROC_MUTEX_ITEM_NUM));
    if (archive == nullptr) {
        return nullptr;
    }
    s32 ret = OArchiveStartObjOper(archive, opcode);
    if (ret != 0) {
        CLS_MON_LOG_ERR("cluster monitor add start to archive failed, start archive failed (error code:%d).", ret);
        freeArchiveObj(archive);
        return nullptr;
    }
    return archive;
}
}  // namespace

ARCHIVE_OBJ_S *createLockProcessArch(u32 procId, u32 timeout)
{
    ARCHIVE_OBJ_S *archive = startProcMutexArch(CLS_MON_OPER_LOCK_PROCESS);
    // A null archive skips the write and is returned by the last line, so both kinds of failure
    // look the same to the caller.
    if (archive != nullptr && OArchiveLockProcessDes(archive, procId, timeout) != 0) {
        freeArchiveObj(archive);
        return nullptr;
    }
    return archive;
}

// Writes only the process id; getClsMonProcMutexArch reports a timeout of 0 for such a record.
ARCHIVE_OBJ_S *createUnlockProcessArch(u32 procId)
{
    ARCHIVE_OBJ_S *archive = startProcMutexArch(CLS_MON_OPER_UNLOCK_PROCESS);
    if (archive != nullptr && OArchiveUnlockProcessDes(archive, procId) != 0) {
        freeArchiveObj(archive);
        return nullptr;
    }
    return archive;
}

// ---- record readers --------------------------------------------------------------

namespace {
// Opening step of the get functions: rewinds to the first record, so an archive can be read again
// from the start. As in startRecord, startText is the format string and needs its one %d.
s32 readerStart(ARCHIVE_OBJ_S *archive, const char *nullText, const char *startText)
{
    if (archive == nullptr) {
        CLS_MON_LOG_ERR("%s", nullText);
        return -1;
    }
    s32 ret = startFirstRecord(archive);
    if (ret != 0) {
        CLS_MON_LOG_ERR(startText, ret);
        return -1;
    }
    return 0;
}
}  // namespace

s32 getClsMonServInfoArch(ARCHIVE_OBJ_S *archive, MON_VORN_CLS_INFO_S *info)
{
    // The archive is checked and positioned before info is tested, so a null info fails without a
    // log line but leaves the archive moved to its first record.
    if (readerStart(archive, "cluster monitor get cluster monitor serv info from archive failed, archive is NULL.",
                    "cluster monitor get cluster monitor serv info from archive failed, start archive failed (error "
                    "code:%d).") != 0 ||
        info == nullptr) {
        return -1;
    }
    s32 ret = IArchiveMonServInfo(archive, info);
    if (ret != 0) {
        CLS_MON_LOG_ERR("cluster monitor IArchive cluster monitor serv info from archive failed(ret=%d).", ret);
        return -1;
    }
    // A missing dirty flag passes and leaves that field as the caller set it; only a block of the
    // wrong length fails. The seven basic fields are already written by then, so info must be
    // ignored when -1 comes back.
    if (IArchiveMonDirtyFlag(archive, info) != 0) {
        CLS_MON_LOG_ERR("cluster monitor IArchive cluster monitor serv info from archive failed(ret=%d).", -1);
        return -1;
    }
    (void)IArchiveMonstartWorkFeature(archive, info);
    (void)IArchiveMonRaidFlag(archive, info);
    (void)IArchiveMonUpgradeStatus(archive, info);
    return 0;
}

s32 getClsMonHbInfoArch(ARCHIVE_OBJ_S *archive, MON_VORN_HEARTBEAT_S *hb)
{
    if (readerStart(archive, "cluster monitor get heart beat info from archive failed, archive is NULL.",
                    "cluster monitor get heart beat info from archive failed, start archive failed (error code:%d).") !=
            0 ||
        hb == nullptr) {
        return -1;
    }
    // When the sender left out the feature words, success is returned with supportFeature and
    // curWorkFeature as the caller had them, so hb should be initialised before the call.
    s32 ret = IArchiveHeartBeatInfo(archive, hb);
    if (ret != 0) {
        CLS_MON_LOG_ERR("cluster monitor IArchive heart beat info from archive failed(ret=%d).", ret);
        return -1;
    }
    return 0;
}

s32 getMonSiteVersionArch(ARCHIVE_OBJ_S *archive, MON_VORN_SITE_VERSION_S *siteVersion)
{
    if (readerStart(archive, "cluster monitor get site version from archive failed, archive is NULL.",
                    "cluster monitor get site version from archive failed, start archive failed (error code:%d).") !=
            0 ||
        siteVersion == nullptr) {
        return -1;
    }
    // All four items are required, the two reserve fields included.
    s32 ret = IArchiveMonServVersion(archive, siteVersion);
    if (ret != 0) {
        CLS_MON_LOG_ERR("cluster monitor IArchive site version from archive failed(ret=%d).", ret);
        return -1;
    }
    return 0;
}

s32 getClsMonCliResultInfoArch(ARCHIVE_OBJ_S *archive, MON_VORN_OP_RESULT_S *result)
{
    if (readerStart(archive, "cluster monitor get client result info from archive failed, archive is NULL.",
                    "cluster monitor get client result info from archive failed, start archive failed (error "
                    "code:%d).") != 0 ||
        result == nullptr) {
        return -1;
    }
    // Success with a detail map of 0 may mean that the sender reported 0 or that the item was
    // missing; the two cannot be told apart afterwards.
    if (IArchiveCliRetInfo(archive, result) != 0) {
        CLS_MON_LOG_ERR("cluster monitor IArchive client result info failed.");
        return -1;
    }
    return 0;
}

s32 getClsMonCliHbAckInfoArch(ARCHIVE_OBJ_S *archive, HEART_BEAT_ACK_S *hbAck)
{
    if (readerStart(archive, "cluster monitor get heart beat ack info from archive failed, archive is NULL.",
                    "cluster monitor get heart beat ack info from archive failed, start archive failed (error "
                    "code:%d).") != 0 ||
        hbAck == nullptr) {
        return -1;
    }
    // Reads the master's node id, so a plain ack from createClsMonAckInfoArch fails here although
    // its opcode is the same.
    if (IArchiveClsMonHbAck(archive, hbAck) != 0) {
        CLS_MON_LOG_ERR("cluster monitor IArchive heart beat ack info failed.");
        return -1;
    }
    return 0;
}

s32 getClsMonAckArch(ARCHIVE_OBJ_S *archive, s32 *result)
{
    if (readerStart(archive, "cluster monitor get archive ack failed.",
                    "cluster monitor get archive ack failed, start archive failed (error code:%d).") != 0 ||
        result == nullptr) {
        return -1;
    }
    // Callers see just 0 or -1; the archive's own code appears nowhere but in the archive.
    return IArchiveMonAck(archive, result) == 0 ? 0 : -1;
}

s32 getClsMonProcMutexArch(ARCHIVE_OBJ_S *archive, u64 *opcode, u32 *procId, u32 *timeout)
{
    // All outputs are required, the timeout too, even when the caller expects an unlock record
    // that carries none.
    if (archive == nullptr || opcode == nullptr || procId == nullptr || timeout == nullptr) {
        return -1;
    }
    (void)setArchiveObjAbsentItemError(archive, ARCHIVE_ERR_ITEM_ABSENT_MON);
    (void)mvArchiveObjFristOperPos(archive);
    // Reads the opcode into the caller's variable, which decides below how the rest of the record
    // is read.
    if (IArchiveStartObjOper(archive, opcode) != 0) {
        return -1;
    }
    *timeout = 0;
    // A lock record must hold both items. Any other opcode is read as holding a process id only
    // and keeps the timeout of 0 set above, so the caller has to look at *opcode to know which
    // operation was asked for.
    if (*opcode == CLS_MON_OPER_LOCK_PROCESS) {
        return IArchiveLockProcessDes(archive, procId, timeout) == 0 ? 0 : -1;
    }
    return IArchiveUnlockProcessDes(archive, procId) == 0 ? 0 : -1;
}
