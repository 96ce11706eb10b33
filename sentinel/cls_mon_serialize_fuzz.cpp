// libFuzzer target for the monitor protocol record readers: any byte string
// is decoded as the receive path does (deserArchiveObj, then each record
// reader). Whatever a reader accepts must be rebuilt by the matching builder
// and read back to the very same fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "platform/log.h"
#include "sentinel/cls_mon_serialize.h"

namespace {

// Owns one archive for a scope and frees it on every way out, including the early returns. Copying
// is deleted because two owners of the same pointer would free it twice.
struct ArchiveOwner {
    ARCHIVE_OBJ_S *a;
    explicit ArchiveOwner(ARCHIVE_OBJ_S *p) : a(p) {}
    ~ArchiveOwner() { freeArchiveObj(a); }
    ArchiveOwner(const ArchiveOwner &) = delete;
    ArchiveOwner &operator=(const ArchiveOwner &) = delete;
};

// Traps instead of using assert, so the test still fires in builds with NDEBUG, and calls placed
// inside the argument, such as serArchiveObj, still run there.
void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// Serialises a built archive and decodes it again, as the peer receives it.
ARCHIVE_OBJ_S *overTheWire(ARCHIVE_OBJ_S *built) {
    // Ownership of the argument passes in here: it is freed below, and the caller must free the
    // archive that is returned.
    check(built != nullptr);
    u32 len = 0;
    check(getArchiveObjLen(built, &len) == 0);
    // The buffer is exactly the reported length, so under AddressSanitizer a serialiser that
    // writes past len is caught.
    std::vector<u8> buf(len);
    check(serArchiveObj(built, buf.data(), len) == 0);
    freeArchiveObj(built);
    // buf is destroyed on return, so the result is usable by the caller only if it keeps no
    // pointer into these bytes.
    ARCHIVE_OBJ_S *again = deserArchiveObj(buf.data(), len);
    check(again != nullptr);
    return again;
}

// The archive is borrowed from the caller; only the rebuilt copy is owned here. The other
// round-trip functions follow the same pattern.
void servInfo(ARCHIVE_OBJ_S *a) {
    MON_VORN_CLS_INFO_S in;
    std::memset(&in, 0, sizeof(in));
    // Refusing arbitrary bytes is a normal outcome, so it ends the test quietly. Only accepted
    // input must survive the round trip.
    if (getClsMonServInfoArch(a, &in) != 0) {
        return;
    }
    ArchiveOwner b(overTheWire(createClsMonServInfoArch(&in, CLS_MON_DIRTY_FLAG_LEN)));
    MON_VORN_CLS_INFO_S out;
    std::memset(&out, 0, sizeof(out));
    check(getClsMonServInfoArch(b.a, &out) == 0);
    // Fields are compared one by one, so padding between them cannot cause a false mismatch; the
    // dirty-flag block is compared as raw bytes.
    check(out.masterNid == in.masterNid && out.slaveNid == in.slaveNid && out.nodeMap == in.nodeMap &&
          out.epoch == in.epoch && out.schema == in.schema && out.writeMode == in.writeMode &&
          out.initFlag == in.initFlag && out.startWorkFeature == in.startWorkFeature &&
          out.raidFlag == in.raidFlag && out.upgradeStatus == in.upgradeStatus &&
          std::memcmp(&out.vornDirtyFalg, &in.vornDirtyFalg, sizeof(in.vornDirtyFalg)) == 0);
}

void heartBeat(ARCHIVE_OBJ_S *a) {
    MON_VORN_HEARTBEAT_S in;
    std::memset(&in, 0, sizeof(in));
    if (getClsMonHbInfoArch(a, &in) != 0) {
        return;
    }
    ArchiveOwner b(overTheWire(createClsMonHbInfoArch(&in)));
    MON_VORN_HEARTBEAT_S out;
    std::memset(&out, 0, sizeof(out));
    check(getClsMonHbInfoArch(b.a, &out) == 0);
    check(out.nid == in.nid && out.version == in.version && out.epoch == in.epoch && out.status == in.status &&
          out.role == in.role && out.schemaVersion == in.schemaVersion && out.engineId == in.engineId &&
          out.sid == in.sid && out.reserve0 == in.reserve0 && out.reserve1 == in.reserve1 &&
          out.reserve2 == in.reserve2 && out.reserve3 == in.reserve3 && out.startTime == in.startTime &&
          out.supportFeature == in.supportFeature && out.curWorkFeature == in.curWorkFeature);
}

void siteVersion(ARCHIVE_OBJ_S *a) {
    MON_VORN_SITE_VERSION_S in{};
    if (getMonSiteVersionArch(a, &in) != 0) {
        return;
    }
    ArchiveOwner b(overTheWire(createClsMonSiteVersionArch(&in)));
    MON_VORN_SITE_VERSION_S out{};
    check(getMonSiteVersionArch(b.a, &out) == 0);
    check(out.version == in.version && out.minVersion == in.minVersion && out.reserve1 == in.reserve1 &&
          out.reserve2 == in.reserve2);
}

void cliResult(ARCHIVE_OBJ_S *a) {
    MON_VORN_OP_RESULT_S in{};
    if (getClsMonCliResultInfoArch(a, &in) != 0) {
        return;
    }
    ArchiveOwner b(overTheWire(createClsMonCliResultInfoArch(&in)));
    MON_VORN_OP_RESULT_S out{};
    check(getClsMonCliResultInfoArch(b.a, &out) == 0);
    check(out.nid == in.nid && out.opResult == in.opResult && out.opResultDetailMap == in.opResultDetailMap);
}

void hbAck(ARCHIVE_OBJ_S *a) {
    HEART_BEAT_ACK_S in{};
    if (getClsMonCliHbAckInfoArch(a, &in) != 0) {
        return;
    }
    ArchiveOwner b(overTheWire(createClsMonHbAckInfoArch(&in)));
    HEART_BEAT_ACK_S out{};
    check(getClsMonCliHbAckInfoArch(b.a, &out) == 0);
    check(out.masterServNid == in.masterServNid);
}

void ack(ARCHIVE_OBJ_S *a) {
    s32 in = 0;
    if (getClsMonAckArch(a, &in) != 0) {
        return;
    }
    ArchiveOwner b(overTheWire(createClsMonAckInfoArch(in)));
    // Starts from a value that must differ from the expected one (in = 0 gives out = -1), so a
    // reader that reports success without storing anything fails the check.
    s32 out = ~in;
    check(getClsMonAckArch(b.a, &out) == 0 && out == in);
}

void procMutex(ARCHIVE_OBJ_S *a) {
    u64 opcode = 0;
    u32 procId = 0;
    u32 timeout = 0;
    if (getClsMonProcMutexArch(a, &opcode, &procId, &timeout) != 0) {
        return;
    }
    // The reader may hand back another opcode, for which there is no builder to compare against.
    if (opcode != CLS_MON_OPER_LOCK_PROCESS && opcode != CLS_MON_OPER_UNLOCK_PROCESS) {
        return;
    }
    ArchiveOwner b(overTheWire(opcode == CLS_MON_OPER_LOCK_PROCESS ? createLockProcessArch(procId, timeout)
                                                                   : createUnlockProcessArch(procId)));
    u64 op2 = 0;
    u32 id2 = ~procId;
    // An unlock record carries no time-out and both reads must yield 0. Starting from ~0 =
    // 0xFFFFFFFF proves that the reader stores that 0 itself.
    u32 to2 = ~timeout;
    check(getClsMonProcMutexArch(b.a, &op2, &id2, &to2) == 0);
    check(op2 == opcode && id2 == procId && to2 == timeout);
}

using Reader = void (*)(ARCHIVE_OBJ_S *);
// Run in this order on each input; a new round-trip function takes effect once it is listed here.
constexpr Reader kReaders[] = {servInfo, heartBeat, siteVersion, cliResult, hbAck, ack, procMutex};

}  // namespace

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    (void)DBG_SetDefLogLevel(DBG_LOG_EMERG);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The length is narrowed to u32 below. Without this limit a size of 0x100000001 would be
    // decoded as 1 byte.
    if (size > 0xFFFFFFFFu) {
        return 0;
    }
    for (Reader read : kReaders) {
        // Each reader gets its own decoded copy, as each message does.
        ArchiveOwner a(deserArchiveObj(data, static_cast<u32>(size)));
        if (a.a == nullptr) {
            // Later readers would be given the same bytes, so one failed decode ends the whole
            // input.
            return 0;
        }
        read(a.a);
    }
    return 0;
}
