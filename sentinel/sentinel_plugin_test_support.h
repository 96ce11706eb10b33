// A database-server stand-in for the plug-in's tests: an operation set whose
// slots record what they are given and answer what the test sets.
#ifndef VORN_SENTINEL_SENTINEL_PLUGIN_TEST_SUPPORT_H
#define VORN_SENTINEL_SENTINEL_PLUGIN_TEST_SUPPORT_H

#include <string.h>

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "sentinel/sentinel.h"
#include "sentinel/sentinel_test_support.h"

namespace sentinel_test {

// One recorded call of a slot. ptr holds the address as it was passed and is good only for
// comparison, because the caller may have freed the object since; data holds bytes only when
// call() chose to copy them and is otherwise empty.
struct SlotCall {
    u32 slot;  // the monitor opcode the slot stands for
    std::vector<u8> data;
    u32 len;
    const void *ptr;
};

// The slots of an operation set are plain function pointers with no context argument, so they
// reach their state through this one instance. The answers are atomics that a test can change
// while library threads call in; mu_ guards only calls_.
class FakeServer {
public:
    static FakeServer &instance()
    {
        static FakeServer s;
        return s;
    }
    // Indexed directly by opcode with no range check, so a slot number must stay below 64. An
    // opcode the test has not set answers 0.
    std::array<std::atomic<s32>, 64> result{};  // per opcode
    std::atomic<u32> hbStatus{MON_VORN_STATE_NORMAL};
    std::atomic<u32> hbEpoch{0};
    std::atomic<int> leaseCalls{0};
    // -1 means no lease call has arrived since the last reset; afterwards it holds 0 or 1.
    std::atomic<int> leaseLegalArg{-1};
    std::atomic<u64> detail{0};

    void reset()
    {
        for (auto &r : result) {
            r = 0;
        }
        hbStatus = MON_VORN_STATE_NORMAL;
        leaseCalls = 0;
        leaseLegalArg = -1;
        detail = 0;
        std::lock_guard<std::mutex> lock(mu_);
        calls_.clear();
    }
    // Returns copies in call order, so a test can examine them while further calls are being
    // recorded.
    std::vector<SlotCall> callsOf(u32 slot)
    {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<SlotCall> out;
        for (const auto &c : calls_) {
            if (c.slot == slot) {
                out.push_back(c);
            }
        }
        return out;
    }
    // The call is recorded before its answer is read, so a slot set to fail still shows up in
    // callsOf().
    s32 call(u32 slot, void *data, u32 len)
    {
        SlotCall c{slot, {}, len, data};
        // Cluster information and write-mode values are copied; other data
        // (archives, contexts) only by address.
        if (data != nullptr && (len == sizeof(MON_VORN_CLS_INFO_S) || len == sizeof(u64))) {
            auto *p = static_cast<u8 *>(data);
            c.data.assign(p, p + len);
        }
        {
            std::lock_guard<std::mutex> lock(mu_);
            calls_.push_back(c);
        }
        return result[slot].load();
    }
    static MON_VORN_OPER_SET_S operSet();

private:
    std::mutex mu_;
    std::vector<SlotCall> calls_;
};

// The slot signature carries no opcode, so the opcode is fixed at compile time and each one gets a
// function of its own.
template <u32 Slot>
s32 fakeSlot(void *data, u32 len)
{
    return FakeServer::instance().call(Slot, data, len);
}

// Heartbeats bypass call() and so never appear in callsOf(). A test steers only the status and the
// epoch; the other fields are constant.
inline s32 fakeHeartbeat(MON_VORN_HEARTBEAT_S *hb)
{
    FakeServer &s = FakeServer::instance();
    hb->nid = 0;
    hb->status = s.hbStatus.load();
    hb->epoch = s.hbEpoch.load();
    hb->role = 1;
    hb->startTime = 1000;
    return 0;
}

inline s32 fakeInformLease(bool legal)
{
    FakeServer &s = FakeServer::instance();
    // The argument is stored before the count rises, so a test that waits on leaseCalls then reads
    // the argument of a call that has happened.
    s.leaseLegalArg = legal ? 1 : 0;
    s.leaseCalls.fetch_add(1);
    return 0;
}

inline s32 fakeDetail(u64 opcode, u64 *detail)
{
    (void)opcode;
    *detail = FakeServer::instance().detail.load();
    return 0;
}

inline MON_VORN_OPER_SET_S FakeServer::operSet()
{
    MON_VORN_OPER_SET_S s;
    // A slot that is not assigned below stays null.
    memset(&s, 0, sizeof(s));
    s.confServ = fakeSlot<CLS_MON_OPER_CONF_SERVER>;
    s.stopServ = fakeSlot<CLS_MON_OPER_STOP_SERVER>;
    s.shrinkServ = fakeSlot<CLS_MON_OPER_SHRINK_SERVER>;
    s.expandServ = fakeSlot<CLS_MON_OPER_EXPAND_SERVER>;
    s.syncServ = fakeSlot<CLS_MON_OPER_SYNC>;
    s.heartBeat = fakeHeartbeat;
    s.informLease = fakeInformLease;
    s.repairDbFile = fakeSlot<CLS_MON_OPER_DB_REPAIR>;
    s.repairFs = fakeSlot<CLS_MON_OPER_FS_REPAIR>;
    s.checkServ = fakeSlot<CLS_MON_OPER_CHECK_SERVER>;
    s.writeBack = fakeSlot<CLS_MON_OPER_WRITE_BACK>;
    s.writeThrough = fakeSlot<CLS_MON_OPER_WRITE_THROUGH>;
    s.startCycleReqCtrl = fakeSlot<CLS_MON_OPER_START_CYCLE_REQ_CTRL>;
    s.stopCycleReqCtrl = fakeSlot<CLS_MON_OPER_STOP_CYCLE_REQ_CTRL>;
    s.startFeature = fakeSlot<CLS_MON_OPER_START_FEATURE>;
    s.updateRaid = fakeSlot<CLS_MON_OPER_UPDATE_RAID>;
    s.startSeparation = fakeSlot<CLS_MON_OPER_START_SEPARATION>;
    s.backupDb = fakeSlot<CLS_MON_OPER_BACKUP_DB>;
    s.checkDiskActive = fakeSlot<CLS_MON_OPER_CHECK_DISK_ACTIVE>;
    s.setSeparation = fakeSlot<CLS_MON_OPER_SET_SEPARATION>;
    s.restartDbInst = fakeSlot<CLS_MON_OPER_RESTART_DB_INSTANCE>;
    return s;
}

// The result record a monitor received: (message opcode, decoded result).
inline bool decodeResult(const Received &r, MON_VORN_OP_RESULT_S *out)
{
    ARCHIVE_OBJ_S *a = decode(r);
    bool ok = a != nullptr && getClsMonCliResultInfoArch(a, out) == 0;
    freeArchiveObj(a);
    return ok;
}

}  // namespace sentinel_test

#endif
