// Records of the monitor protocol and the functions that build and read them.
// Every payload is one archive holding one record; item numbers are those of
// CLS_MON_TLV_ITEM_INDEX_E. Absent items are reported with 0x3000003.
#ifndef VORN_SENTINEL_CLS_MON_SERIALIZE_H
#define VORN_SENTINEL_CLS_MON_SERIALIZE_H

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "sentinel/sentinel.h"

// Item capacity and record room of the monitor archives.
constexpr u32 CLS_MON_ARCHIVE_RECORD_NUM = 1;
constexpr u32 CLS_MON_ARCHIVE_ITEM_NUM = CLS_MON_TLV_ITEM_VALUE_INFO_BUTT;
constexpr u32 CLS_MON_PROC_MUTEX_ITEM_NUM = VORN_PROCESS_MUTEX_BUTT;
constexpr u32 CLS_MON_IMPORT_LOCK_TIMEOUT = 100000;

// A new archive of the monitor protocol (room for 1 record of 38 items).
ARCHIVE_OBJ_S *newClsMonArchive();

// Item writers and readers: the record must already be started.
s32 OArchiveMonServInfo(ARCHIVE_OBJ_S *archive, u16 masterId, u32 nodeMap, u16 slaveId, u32 epoch, u32 schema,
                        u16 writeMode, u16 initFlag);
s32 IArchiveMonServInfo(ARCHIVE_OBJ_S *archive, MON_VORN_CLS_INFO_S *info);
s32 OArchiveMonDirtyFlag(ARCHIVE_OBJ_S *archive, const void *dirtyFlag, u32 length);
s32 IArchiveMonDirtyFlag(ARCHIVE_OBJ_S *archive, MON_VORN_CLS_INFO_S *info);
s32 OArchiveMonstartWorkFeature(ARCHIVE_OBJ_S *archive, u64 feature);
s32 IArchiveMonstartWorkFeature(ARCHIVE_OBJ_S *archive, MON_VORN_CLS_INFO_S *info);
s32 OArchiveMonRaidFlag(ARCHIVE_OBJ_S *archive, u32 raidFlag);
s32 IArchiveMonRaidFlag(ARCHIVE_OBJ_S *archive, MON_VORN_CLS_INFO_S *info);
s32 OArchiveMonUpgradeStatus(ARCHIVE_OBJ_S *archive, u16 upgradeStatus);
s32 IArchiveMonUpgradeStatus(ARCHIVE_OBJ_S *archive, MON_VORN_CLS_INFO_S *info);
s32 OArchiveHeartBeatInfo(ARCHIVE_OBJ_S *archive, const MON_VORN_HEARTBEAT_S *hb);
s32 IArchiveHeartBeatInfo(ARCHIVE_OBJ_S *archive, MON_VORN_HEARTBEAT_S *hb);
s32 OArchiveCliRetInfo(ARCHIVE_OBJ_S *archive, const MON_VORN_OP_RESULT_S *result);
s32 IArchiveCliRetInfo(ARCHIVE_OBJ_S *archive, MON_VORN_OP_RESULT_S *result);
s32 OArchiveMonAck(ARCHIVE_OBJ_S *archive, s32 result);
s32 IArchiveMonAck(ARCHIVE_OBJ_S *archive, s32 *result);
s32 OArchiveClsMonHbAck(ARCHIVE_OBJ_S *archive, const HEART_BEAT_ACK_S *hbAck);
s32 IArchiveClsMonHbAck(ARCHIVE_OBJ_S *archive, HEART_BEAT_ACK_S *hbAck);
s32 OArchiveClsMonVornServInfo(ARCHIVE_OBJ_S *archive, u16 masterId);
s32 OArchiveMonServVersion(ARCHIVE_OBJ_S *archive, const MON_VORN_SITE_VERSION_S *version);
s32 IArchiveMonServVersion(ARCHIVE_OBJ_S *archive, MON_VORN_SITE_VERSION_S *version);
s32 OArchiveLockProcessDes(ARCHIVE_OBJ_S *archive, u32 procId, u32 timeout);
s32 IArchiveLockProcessDes(ARCHIVE_OBJ_S *archive, u32 *procId, u32 *timeout);
s32 OArchiveUnlockProcessDes(ARCHIVE_OBJ_S *archive, u32 procId);
s32 IArchiveUnlockProcessDes(ARCHIVE_OBJ_S *archive, u32 *procId);

// Record starters: start a record of the opcode and write its items.
s32 addMonServInfoToArch(ARCHIVE_OBJ_S *archive, u16 masterId, u32 nodeMap, u16 slaveId, u32 epoch, u32 schema,
                         u16 writeMode, u16 initFlag, u64 opcode);
s32 addMonSiteVersionToArch(ARCHIVE_OBJ_S *archive, const MON_VORN_SITE_VERSION_S *siteVersion, u64 opcode);
s32 addHeartBeatInfoToArch(ARCHIVE_OBJ_S *archive, const MON_VORN_HEARTBEAT_S *hb);
s32 addMonCliRetInfoToArch(ARCHIVE_OBJ_S *archive, const MON_VORN_OP_RESULT_S *result);
s32 addClsMonAckToArch(ARCHIVE_OBJ_S *archive, s32 result);
s32 addClsMonHbAckToArch(ARCHIVE_OBJ_S *archive, const HEART_BEAT_ACK_S *hbAck);
s32 addClsMonVornServInfoToArch(ARCHIVE_OBJ_S *archive, u16 masterId);
// Appenders: add items to the record already started. The dirty-flag block
// must be exactly 24 bytes.
s32 addMonDirtyFlagToArch(ARCHIVE_OBJ_S *archive, const void *dirtyFlag, u32 length);
s32 addMonstartWorkFeatureToArch(ARCHIVE_OBJ_S *archive, u64 feature);
s32 addMonRaidFlagToArch(ARCHIVE_OBJ_S *archive, u32 raidFlag);
s32 addMonUpgradeStatusToArch(ARCHIVE_OBJ_S *archive, u16 upgradeStatus);

// Builders: a new archive holding one record, or NULL. The caller releases it.
ARCHIVE_OBJ_S *createClsMonHbInfoArch(const MON_VORN_HEARTBEAT_S *hb);
ARCHIVE_OBJ_S *createClsMonServInfoArch(const MON_VORN_CLS_INFO_S *servInfo, u32 length);
ARCHIVE_OBJ_S *createClsMonSiteVersionArch(const MON_VORN_SITE_VERSION_S *siteVersion);
ARCHIVE_OBJ_S *createClsMonCliResultInfoArch(const MON_VORN_OP_RESULT_S *result);
ARCHIVE_OBJ_S *createClsMonHbAckInfoArch(const HEART_BEAT_ACK_S *hbAck);
ARCHIVE_OBJ_S *createClsMonVornServInfoArch(u16 masterId);
ARCHIVE_OBJ_S *createClsMonAckInfoArch(s32 result);
ARCHIVE_OBJ_S *createClsMonStopServInfoArch();
ARCHIVE_OBJ_S *createLockProcessArch(u32 procId, u32 timeout);
ARCHIVE_OBJ_S *createUnlockProcessArch(u32 procId);

// Record readers: read the first record of the archive.
s32 getClsMonServInfoArch(ARCHIVE_OBJ_S *archive, MON_VORN_CLS_INFO_S *info);
s32 getClsMonHbInfoArch(ARCHIVE_OBJ_S *archive, MON_VORN_HEARTBEAT_S *hb);
s32 getMonSiteVersionArch(ARCHIVE_OBJ_S *archive, MON_VORN_SITE_VERSION_S *siteVersion);
s32 getClsMonCliResultInfoArch(ARCHIVE_OBJ_S *archive, MON_VORN_OP_RESULT_S *result);
s32 getClsMonCliHbAckInfoArch(ARCHIVE_OBJ_S *archive, HEART_BEAT_ACK_S *hbAck);
// Item 3 (s32) of the first record: acknowledgements and lock answers.
s32 getClsMonAckArch(ARCHIVE_OBJ_S *archive, s32 *result);
// Items of the lock and unlock records (the time-out is 0 for unlock).
s32 getClsMonProcMutexArch(ARCHIVE_OBJ_S *archive, u64 *opcode, u32 *procId, u32 *timeout);

#endif
