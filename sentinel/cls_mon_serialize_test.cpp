/*
 * Checks the monitor's archive records by building each one, turning it into bytes and back, and
 * comparing what the reader returns with what went in. A record is made either by a create
 * function or item by item with the archive's own setters, which is how a test leaves an item out.
 * The result usually goes through one helper that serialises and deserialises it, and then a get
 * function or a raw getter reads it. Output variables are often preset to a value the test does
 * not expect, so that a reader which writes nothing is noticed.
 */
#include "sentinel/cls_mon_serialize.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "sentinel/sentinel_test_support.h"

namespace {

using sentinel_test::sampleClsInfo;

// unique_ptr calls its deleter only for a non-null pointer, so an archive that could not be
// created or read back needs no check before it goes out of scope.
struct ArchiveFree {
    void operator()(ARCHIVE_OBJ_S *a) const { freeArchiveObj(a); }
};
using ArchivePtr = std::unique_ptr<ARCHIVE_OBJ_S, ArchiveFree>;

// Serialises and reads back, as a receiver sees the record.
ArchivePtr overTheWire(ARCHIVE_OBJ_S *archive)
{
    // The length has to come first, because it sizes the buffer that serArchiveObj fills. EXPECT
    // is used since gtest's ASSERT macros only work in functions returning void. The buffer is
    // gone when this returns, so callers count on the new archive not pointing into it.
    u32 len = 0;
    EXPECT_EQ(getArchiveObjLen(archive, &len), 0);
    std::vector<u8> buf(len);
    EXPECT_EQ(serArchiveObj(archive, buf.data(), len), 0);
    return ArchivePtr(deserArchiveObj(buf.data(), len));
}

// Returns the opcode of the first record and leaves the archive inside that record, which is where
// the raw item getters called afterwards read from.
u64 firstOpcode(ARCHIVE_OBJ_S *a)
{
    u64 op = 0;
    mvArchiveObjFristOperPos(a);
    EXPECT_EQ(IArchiveStartObjOper(a, &op), 0);
    return op;
}

TEST(ClsMonSerialize, ServerInformationRoundTripCarriesEveryFieldButStartTime)
{
    // The arguments are master, slave, node map and epoch, as the checks on out show. 0x25 has
    // bits 0, 2 and 5 set, which takes in both master 2 and slave 5.
    MON_VORN_CLS_INFO_S in = sampleClsInfo(2, 5, 0x25, 41);
    in.writeMode = 2;
    in.initFlag = 1;
    // Start time and reserve3 get non-zero values so that the zeros expected at the end show these
    // two were dropped on the way, not that there was nothing to carry.
    in.startTime = 123456;
    in.reserve3 = 77;
    ArchivePtr built(createClsMonServInfoArch(&in, CLS_MON_DIRTY_FLAG_LEN));
    ASSERT_NE(built, nullptr);
    ArchivePtr got = overTheWire(built.get());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(firstOpcode(got.get()), static_cast<u64>(CLS_MON_SERV_INFO));
    // Items 24 and 25 are write mode and init flag, 26 and 27 zeros.
    u16 v16 = 0;
    got->ops->getUint16(got.get(), CLS_MON_RESERVE1_ITEM, &v16);
    EXPECT_EQ(v16, 2);
    got->ops->getUint16(got.get(), CLS_MON_RESERVE2_ITEM, &v16);
    EXPECT_EQ(v16, 1);
    // Starts at 9 so that the zero has to come from the getter. The getLastError check further
    // down then tells a stored zero from a missing item, since a missing one sets the error.
    u32 v32 = 9;
    got->ops->getUint32(got.get(), CLS_MON_RESERVE3_ITEM, &v32);
    EXPECT_EQ(v32, 0u);
    u64 v64 = 9;
    got->ops->getUint64(got.get(), CLS_MON_RESERVE4_ITEM, &v64);
    EXPECT_EQ(v64, 0u);
    EXPECT_EQ(got->ops->getLastError(got.get()), 0);

    MON_VORN_CLS_INFO_S out{};
    // The record has already been opened and partly read by the getters above. The reader must
    // still find its items, so it may not depend on being the first to touch the archive.
    ASSERT_EQ(getClsMonServInfoArch(got.get(), &out), 0);
    EXPECT_EQ(out.masterNid, 2);
    EXPECT_EQ(out.slaveNid, 5);
    EXPECT_EQ(out.nodeMap, 0x25u);
    EXPECT_EQ(out.epoch, 41u);
    EXPECT_EQ(out.schema, 20170937u);
    EXPECT_EQ(out.writeMode, 2);
    EXPECT_EQ(out.initFlag, 1);
    EXPECT_EQ(memcmp(&out.vornDirtyFalg, &in.vornDirtyFalg, sizeof(in.vornDirtyFalg)), 0);
    EXPECT_EQ(out.startWorkFeature, in.startWorkFeature);
    EXPECT_EQ(out.raidFlag, 3u);
    EXPECT_EQ(out.upgradeStatus, 2);
    EXPECT_EQ(out.startTime, 0u) << "the start time is not carried";
    EXPECT_EQ(out.reserve3, 0u);
}

TEST(ClsMonSerialize, OlderServerInformationWithoutOptionalItemsDecodes)
{
    ArchivePtr a(newClsMonArchive());
    // Writes the basic items only, and under CLS_MON_OPER_CONF_SERVER where the round trip above
    // used CLS_MON_SERV_INFO. The reader has to accept either opcode.
    ASSERT_EQ(addMonServInfoToArch(a.get(), 1, 0x3, 0, 9, 20170937, 1, 0, CLS_MON_OPER_CONF_SERVER), 0);
    ArchivePtr got = overTheWire(a.get());
    MON_VORN_CLS_INFO_S out;
    // With 0xAB in every byte an untouched field is easy to see, so the zeros expected for work
    // feature, raid flag and upgrade status must be written by the reader when their items are
    // absent. The dirty flag block is cleared separately, so the test passes whether the reader
    // zeroes that block or leaves it alone.
    memset(&out, 0xAB, sizeof(out));
    memset(&out.vornDirtyFalg, 0, sizeof(out.vornDirtyFalg));
    ASSERT_EQ(getClsMonServInfoArch(got.get(), &out), 0);
    EXPECT_EQ(out.masterNid, 1);
    EXPECT_EQ(out.epoch, 9u);
    EXPECT_EQ(out.startWorkFeature, 0u);
    EXPECT_EQ(out.raidFlag, 0u);
    EXPECT_EQ(out.upgradeStatus, 0);
    VORN_DIRTY_FLAG_VALID_S zero{};
    EXPECT_EQ(memcmp(&out.vornDirtyFalg, &zero, sizeof(zero)), 0);
}

// Each required item of the server information, left out, fails the read.
TEST(ClsMonSerialize, ServerInformationWithoutARequiredItemFails)
{
    const u32 required[] = {CLS_MON_MASTER_ID_ITEM, CLS_MON_ONLINE_NODE_ITEM, CLS_MON_SLAVE_ID_ITEM,
                            CLS_MON_EPOCH_ITEM,     CLS_MON_SCHEMA_ITEM,      CLS_MON_RESERVE1_ITEM,
                            CLS_MON_RESERVE2_ITEM};
    // Seven rounds, each writing six of the seven items, so a read that wrongly succeeds points to
    // the one item named in the message.
    for (u32 skip : required) {
        ArchivePtr a(newClsMonArchive());
        ASSERT_EQ(OArchiveStartObjOper(a.get(), CLS_MON_SERV_INFO), 0);
        ARCHIVE_OPS_S *ops = a->ops;
        for (u32 item : required) {
            if (item == skip) {
                continue;
            }
            // The setter must match the width of the item: node map, epoch and schema are 32-bit,
            // the other four 16-bit. With a wrong width the read could fail for a reason other
            // than the missing item.
            if (item == CLS_MON_ONLINE_NODE_ITEM || item == CLS_MON_EPOCH_ITEM || item == CLS_MON_SCHEMA_ITEM) {
                ops->setUint32(a.get(), item, 1);
            } else {
                ops->setUint16(a.get(), item, 1);
            }
        }
        ArchivePtr got = overTheWire(a.get());
        MON_VORN_CLS_INFO_S out{};
        EXPECT_EQ(getClsMonServInfoArch(got.get(), &out), -1) << "without item " << skip;
    }
}

TEST(ClsMonSerialize, DirtyFlagBlockOfAnotherLengthIsRefused)
{
    MON_VORN_CLS_INFO_S in = sampleClsInfo();
    // One byte less and one byte more than the 24-byte block. No archive comes back, so there is
    // nothing to free.
    EXPECT_EQ(createClsMonServInfoArch(&in, 23), nullptr);
    EXPECT_EQ(createClsMonServInfoArch(&in, 25), nullptr);

    // A sender that writes a longer block: the reader refuses the record
    // rather than cut or overflow the 24-byte field.
    std::vector<u8> longBlock(64, 0x5A);
    ArchivePtr a(newClsMonArchive());
    // This call opens the record and fills in the required items, and the dirty flag call then
    // adds to the same open record, so their order matters. With the required items present, the
    // 64-byte block is the only thing left to refuse.
    ASSERT_EQ(addMonServInfoToArch(a.get(), 0, 1, 1, 3, 1, 1, 0, CLS_MON_SERV_INFO), 0);
    ASSERT_EQ(OArchiveMonDirtyFlag(a.get(), longBlock.data(), static_cast<u32>(longBlock.size())), 0);
    ArchivePtr got = overTheWire(a.get());
    MON_VORN_CLS_INFO_S out{};
    EXPECT_EQ(getClsMonServInfoArch(got.get(), &out), -1);
}

TEST(ClsMonSerialize, HeartbeatRoundTripAndOlderSenderWithoutFeatures)
{
    MON_VORN_HEARTBEAT_S hb{};
    hb.nid = 3;
    hb.version = 2;
    hb.epoch = 11;
    hb.status = MON_VORN_STATE_NORMAL;
    hb.role = 1;
    hb.schemaVersion = 20170937;
    hb.snapshotVer = 999;
    hb.engineId = 4;
    hb.sid = 2;
    // The four reserve fields get four different values, so two swapped items would show up.
    hb.reserve0 = 5;
    hb.reserve1 = 6;
    hb.reserve2 = 7;
    hb.reserve3 = 8;
    // This value needs 37 bits. Cut to 32 bits anywhere on the way it would come back as
    // 0x22334455.
    hb.startTime = 0x1122334455ull;
    hb.supportFeature = 30;
    hb.curWorkFeature = 4;
    ArchivePtr built(createClsMonHbInfoArch(&hb));
    ASSERT_NE(built, nullptr);
    ArchivePtr got = overTheWire(built.get());
    EXPECT_EQ(firstOpcode(got.get()), static_cast<u64>(CLS_MON_OPER_HEART_BEAT));
    MON_VORN_HEARTBEAT_S out{};
    ASSERT_EQ(getClsMonHbInfoArch(got.get(), &out), 0);
    EXPECT_EQ(out.nid, 3);
    EXPECT_EQ(out.version, 2);
    EXPECT_EQ(out.epoch, 11u);
    EXPECT_EQ(out.status, static_cast<u32>(MON_VORN_STATE_NORMAL));
    EXPECT_EQ(out.role, 1u);
    EXPECT_EQ(out.schemaVersion, 20170937u);
    EXPECT_EQ(out.snapshotVer, 0u) << "not carried";
    EXPECT_EQ(out.engineId, 4);
    EXPECT_EQ(out.sid, 2);
    EXPECT_EQ(out.reserve0, 5);
    EXPECT_EQ(out.reserve1, 6);
    EXPECT_EQ(out.reserve2, 7u);
    EXPECT_EQ(out.reserve3, 8u);
    EXPECT_EQ(out.startTime, 0x1122334455ull);
    EXPECT_EQ(out.supportFeature, 30u);
    EXPECT_EQ(out.curWorkFeature, 4u);

    // Without items 33 and 34 (absence reported as 0x3000003) the read
    // succeeds and the two fields keep what they held.
    ArchivePtr older(newClsMonArchive());
    ASSERT_EQ(OArchiveStartObjOper(older.get(), CLS_MON_OPER_HEART_BEAT), 0);
    ARCHIVE_OPS_S *ops = older->ops;
    // These thirteen items are the required ones. They are written even where the value is 0,
    // because an item holding 0 is present and a skipped one is not.
    ops->setUint16(older.get(), CLS_MON_HEART_BEAT_NODE_ID_ITEM, 1);
    ops->setUint16(older.get(), CLS_MON_HEART_BEAT_ENGINEID_ITEM, 0);
    ops->setUint16(older.get(), CLS_MON_HEART_BEAT_VERSION_ITEM, 0);
    ops->setUint32(older.get(), CLS_MON_HEART_BEAT_EPOCH_ITEM, 5);
    ops->setUint32(older.get(), CLS_MON_HEART_BEAT_ROLE_ITEM, 2);
    ops->setUint32(older.get(), CLS_MON_HEART_BEAT_STATUS_ITEM, 1);
    ops->setUint32(older.get(), CLS_MON_HEART_BEAT_SCHEMA_VERSION_ITEM, 1);
    ops->setUint16(older.get(), CLS_MON_HEART_BEAT_SID_ITEM, 2);
    ops->setUint16(older.get(), CLS_MON_HEART_BEAT_RESERVE0_ITEM, 0);
    ops->setUint16(older.get(), CLS_MON_HEART_BEAT_RESERVE1_ITEM, 0);
    ops->setUint32(older.get(), CLS_MON_HEART_BEAT_RESERVE2_ITEM, 0);
    ops->setUint32(older.get(), CLS_MON_HEART_BEAT_RESERVE3_ITEM, 0);
    ops->setUint64(older.get(), CLS_MON_HEART_BEAT_STARTTIME_ITEM, 42);
    ArchivePtr olderGot = overTheWire(older.get());
    MON_VORN_HEARTBEAT_S kept{};
    // Absent optional items of the server information read as 0, but this reader leaves the two
    // feature fields untouched. A caller therefore has to set them to a usable default first; 0xAA
    // and 0xBB make that visible here.
    kept.supportFeature = 0xAA;
    kept.curWorkFeature = 0xBB;
    ASSERT_EQ(getClsMonHbInfoArch(olderGot.get(), &kept), 0);
    EXPECT_EQ(kept.epoch, 5u);
    EXPECT_EQ(kept.startTime, 42u);
    EXPECT_EQ(kept.supportFeature, 0xAAu);
    EXPECT_EQ(kept.curWorkFeature, 0xBBu);
    // Looking for an absent item sets the archive's last error. If the reader left it set, a later
    // error check on the same archive would report a failure although the read succeeded.
    EXPECT_EQ(olderGot->ops->getLastError(olderGot.get()), 0) << "the absence error is cleared";

    // A heartbeat missing one of the first thirteen items fails.
    ArchivePtr broken(newClsMonArchive());
    ASSERT_EQ(OArchiveStartObjOper(broken.get(), CLS_MON_OPER_HEART_BEAT), 0);
    // Only the node id is written, so the other twelve required items are missing.
    broken->ops->setUint16(broken.get(), CLS_MON_HEART_BEAT_NODE_ID_ITEM, 1);
    ArchivePtr brokenGot = overTheWire(broken.get());
    EXPECT_EQ(getClsMonHbInfoArch(brokenGot.get(), &kept), -1);
}

TEST(ClsMonSerialize, AbsentItemsAreReportedWithTheProtocolCode)
{
    // The record has an opcode but no items, so opening it works and only the item lookup can
    // fail.
    ArchivePtr a(newClsMonArchive());
    ASSERT_EQ(OArchiveStartObjOper(a.get(), CLS_MON_RET_ACK), 0);
    ArchivePtr got = overTheWire(a.get());
    // Called only to step into the record, so the opcode it returns is dropped.
    firstOpcode(got.get());
    u32 v = 0;
    got->ops->getUint32(got.get(), CLS_MON_RESULT_ITEM, &v);
    EXPECT_EQ(got->ops->getLastError(got.get()), 0x3000003);
}

TEST(ClsMonSerialize, OperationResultNeedsNodeAndResultButNotDetail)
{
    MON_VORN_OP_RESULT_S in{};
    in.nid = 2;
    in.opResult = MON_VORN_OP_RESULT_RECONF_FAILED;
    in.opResultDetailMap = 0x6;
    ArchivePtr built(createClsMonCliResultInfoArch(&in));
    ArchivePtr got = overTheWire(built.get());
    EXPECT_EQ(firstOpcode(got.get()), static_cast<u64>(CLS_MON_RET_ACK));
    MON_VORN_OP_RESULT_S out{};
    ASSERT_EQ(getClsMonCliResultInfoArch(got.get(), &out), 0);
    EXPECT_EQ(out.nid, 2);
    EXPECT_EQ(out.opResult, MON_VORN_OP_RESULT_RECONF_FAILED);
    EXPECT_EQ(out.opResultDetailMap, 0x6u);

    // The three flags say which items are written into the record, and expect is what the reader
    // must return for that mix.
    struct Case {
        bool nid, result, detail;
        s32 expect;
    };
    const Case cases[] = {
        {true, true, false, 0},    // detail absent: 0
        {false, true, true, -1},   // no node id
        {true, false, true, -1},   // no result
        {false, false, false, -1},
    };
    for (const Case &c : cases) {
        ArchivePtr a(newClsMonArchive());
        ASSERT_EQ(OArchiveStartObjOper(a.get(), CLS_MON_RET_ACK), 0);
        if (c.nid) {
            a->ops->setUint16(a.get(), CLS_MON_RETURN_RESULT_NODE_ID_ITEM, 4);
        }
        if (c.result) {
            a->ops->setUint32(a.get(), CLS_MON_RETURN_RESULT_ITEM, MON_VORN_OP_RESULT_FAILED);
        }
        if (c.detail) {
            a->ops->setUint64(a.get(), CLS_MON_RETURN_DETAIL_RESULT_ITEM, 9);
        }
        ArchivePtr g = overTheWire(a.get());
        MON_VORN_OP_RESULT_S r{};
        // The 77 has to turn into 0 in the first case, so the reader itself fills in a missing
        // detail map. Nothing in r is checked after a refused read, and callers should not rely on
        // its contents then either.
        r.opResultDetailMap = 77;
        EXPECT_EQ(getClsMonCliResultInfoArch(g.get(), &r), c.expect)
            << "nid " << c.nid << " result " << c.result << " detail " << c.detail;
        if (c.expect == 0) {
            EXPECT_EQ(r.nid, 4);
            EXPECT_EQ(r.opResult, MON_VORN_OP_RESULT_FAILED);
            EXPECT_EQ(r.opResultDetailMap, 0u);
        }
    }
}

// A result code past the enumeration is refused rather than stored in it;
// every code up to the last one still reads back.
TEST(ClsMonSerialize, ClientResultOutsideTheEnumerationIsRefused)
{
    // MON_VORN_OP_RESULT_BUTT itself is still accepted, and the first refused code is one above
    // it. 0xFFFFFFFF is in the table because a signed comparison would see it as -1 and let it
    // pass below the upper limit.
    const struct {
        u32 code;
        s32 expect;
    } cases[] = {{MON_VORN_OP_RESULT_EMPTY, 0},
                 {MON_VORN_OP_RESULT_CHECK_DISK_ACTIVE_FAILED, 0},
                 {MON_VORN_OP_RESULT_BUTT, 0},
                 {MON_VORN_OP_RESULT_BUTT + 1, -1},
                 {16384, -1},
                 {0xFFFFFFFFu, -1}};
    for (const auto &c : cases) {
        ArchivePtr a(newClsMonArchive());
        ASSERT_EQ(OArchiveStartObjOper(a.get(), CLS_MON_RET_ACK), 0);
        a->ops->setUint16(a.get(), CLS_MON_RETURN_RESULT_NODE_ID_ITEM, 4);
        a->ops->setUint32(a.get(), CLS_MON_RETURN_RESULT_ITEM, c.code);
        ArchivePtr g = overTheWire(a.get());
        MON_VORN_OP_RESULT_S r{};
        EXPECT_EQ(getClsMonCliResultInfoArch(g.get(), &r), c.expect) << "code " << c.code;
        if (c.expect == 0) {
            EXPECT_EQ(static_cast<u32>(r.opResult), c.code);
        }
    }
}

TEST(ClsMonSerialize, SmallRecordsRoundTrip)
{
    // Acknowledgement information: record 14, item 3.
    ArchivePtr ack(createClsMonAckInfoArch(-1));
    // The result sent is -1, so the round trip has to keep the sign, and it cannot be confused
    // with the 0 that the output variable starts from.
    ArchivePtr ackGot = overTheWire(ack.get());
    EXPECT_EQ(firstOpcode(ackGot.get()), static_cast<u64>(CLS_MON_OPER_HEART_BEAT_ACK));
    s32 result = 0;
    ASSERT_EQ(getClsMonAckArch(ackGot.get(), &result), 0);
    EXPECT_EQ(result, -1);

    // Heartbeat acknowledgement: item 13 only; the slave is not carried.
    HEART_BEAT_ACK_S hbAck{3, 4};
    ArchivePtr hb(createClsMonHbAckInfoArch(&hbAck));
    ArchivePtr hbGot = overTheWire(hb.get());
    // Slave 4 went in, yet the 0 set here is what comes out, so a caller cannot learn the slave
    // from this record.
    HEART_BEAT_ACK_S hbOut{0, 0};
    ASSERT_EQ(getClsMonCliHbAckInfoArch(hbGot.get(), &hbOut), 0);
    EXPECT_EQ(hbOut.masterServNid, 3);
    EXPECT_EQ(hbOut.slaveNid, 0);

    // Server master: record 16, item 14.
    ArchivePtr master(createClsMonVornServInfoArch(6));
    ArchivePtr masterGot = overTheWire(master.get());
    EXPECT_EQ(firstOpcode(masterGot.get()), static_cast<u64>(CLS_MON_OPER_INFORM_MASTER_NID));
    // This record is read with a raw getter, which works because firstOpcode has just stepped into
    // it.
    u16 m = 0;
    masterGot->ops->getUint16(masterGot.get(), CLS_MON_VORN_SERV_MASTER_ITEM, &m);
    EXPECT_EQ(m, 6);

    // Site version: record 19, items 29, 30, 24, 25.
    MON_VORN_SITE_VERSION_S sv{7, 3, 1, 2};
    // Version, minimum version and the two reserves hold 7, 3, 1 and 2, all different, so a mix-up
    // between the items would show.
    ArchivePtr site(createClsMonSiteVersionArch(&sv));
    ArchivePtr siteGot = overTheWire(site.get());
    EXPECT_EQ(firstOpcode(siteGot.get()), static_cast<u64>(CLS_MON_OPER_SITE_VERSION));
    MON_VORN_SITE_VERSION_S svOut{};
    ASSERT_EQ(getMonSiteVersionArch(siteGot.get(), &svOut), 0);
    EXPECT_EQ(svOut.version, 7);
    EXPECT_EQ(svOut.minVersion, 3);
    EXPECT_EQ(svOut.reserve1, 1);
    EXPECT_EQ(svOut.reserve2, 2);

    // Stop-server information: no record at all.
    ArchivePtr stop(createClsMonStopServInfoArch());
    ASSERT_NE(stop, nullptr);
    // Starts at 99 so that the 0 must be written by the call. Null and an archive with no records
    // mean different things here: the first is a failure, the second is a valid message with
    // nothing to carry.
    u32 records = 99;
    EXPECT_EQ(getArchiveObjOperNum(stop.get(), &records), 0);
    EXPECT_EQ(records, 0u);
}

TEST(ClsMonSerialize, ImportLockAndUnlockRecords)
{
    ArchivePtr lock(createLockProcessArch(VORN_IMPORT_PROCESS_ID, CLS_MON_IMPORT_LOCK_TIMEOUT));
    ASSERT_NE(lock, nullptr);
    // Two items fit what the reader hands back below, a process id and a timeout; the opcode
    // belongs to the record and is not counted as an item.
    EXPECT_EQ(lock->itemNum, 2u);
    ArchivePtr lockGot = overTheWire(lock.get());
    u64 op = 0;
    u32 proc = 9;
    u32 timeout = 9;
    ASSERT_EQ(getClsMonProcMutexArch(lockGot.get(), &op, &proc, &timeout), 0);
    EXPECT_EQ(op, static_cast<u64>(CLS_MON_OPER_LOCK_PROCESS));
    EXPECT_EQ(proc, 1u);
    EXPECT_EQ(timeout, 100000u);

    ArchivePtr unlock(createUnlockProcessArch(VORN_IMPORT_PROCESS_ID));
    ArchivePtr unlockGot = overTheWire(unlock.get());
    // op and timeout still hold the values from the lock record, so the new opcode and the timeout
    // of 0 have to come from this read. Without that write a caller reusing its variables would
    // see 100000 again.
    ASSERT_EQ(getClsMonProcMutexArch(unlockGot.get(), &op, &proc, &timeout), 0);
    EXPECT_EQ(op, static_cast<u64>(CLS_MON_OPER_UNLOCK_PROCESS));
    EXPECT_EQ(proc, 1u);
    EXPECT_EQ(timeout, 0u);
}

TEST(ClsMonSerialize, NullArchivesAreRefused)
{
    MON_VORN_CLS_INFO_S info{};
    MON_VORN_HEARTBEAT_S hb{};
    MON_VORN_OP_RESULT_S r{};
    // The output structures are valid, so the null archive is the only reason for the -1.
    EXPECT_EQ(getClsMonServInfoArch(nullptr, &info), -1);
    EXPECT_EQ(getClsMonHbInfoArch(nullptr, &hb), -1);
    EXPECT_EQ(getClsMonCliResultInfoArch(nullptr, &r), -1);
    EXPECT_EQ(addMonServInfoToArch(nullptr, 0, 0, 0, 0, 0, 0, 0, 12), -1);
    EXPECT_EQ(addMonRaidFlagToArch(nullptr, 1), -1);
    // A create function has no status to return, so it reports bad input with a null archive where
    // the readers and add functions return -1.
    EXPECT_EQ(createClsMonHbInfoArch(nullptr), nullptr);
    // An archive without any record cannot be read as a record.
    ArchivePtr empty(newClsMonArchive());
    // The helper expects even an archive with no records to serialise without error, so it is left
    // to the reader to notice that there is no record to open.
    ArchivePtr got = overTheWire(empty.get());
    EXPECT_EQ(getClsMonServInfoArch(got.get(), &info), -1);
}

}  // namespace
