// A log-file write that fails as a disk fails (EIO or ENOSPC before a byte,
// a short write, a failed fdatasync) is reported as failed with its cause,
// never advances what the store holds as committed, and leaves the store
// usable: the next write succeeds and a restart reads back every committed
// value.
#include <gtest/gtest.h>

#include <cerrno>

#include "ballot/logfile/paxos_io_error.h"
#include "ballot/logfile/paxos_io_fault.h"
#include "ballot/store/paxos_store_fixture.h"

namespace {

using store_test::Store;

struct Case {
    const char *name;
    PaxosIoFault fault;
    int err;
    bool accept;  // the failing write is an accept log (else a commit)
};

TEST(LogFileIoFaults, FailedWriteIsReportedWithItsCauseAndLosesNothingCommitted)
{
    const Case cases[] = {
        {"EIO on an accept log", PaxosIoFault::EIO_WRITE, EIO, true},
        {"full disk on an accept log", PaxosIoFault::ENOSPC_WRITE, ENOSPC, true},
        {"short accept log", PaxosIoFault::SHORT_WRITE, EIO, true},
        {"failed sync of an accept log", PaxosIoFault::FAILED_SYNC, EIO, true},
        {"EIO on a commit", PaxosIoFault::EIO_WRITE, EIO, false},
        {"short commit", PaxosIoFault::SHORT_WRITE, EIO, false},
        {"failed sync of a commit", PaxosIoFault::FAILED_SYNC, EIO, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        zult_test::TempDir disk;
        zult_test::TempDir nvram;
        Store store{31, disk.path(), nvram.path()};
        ASSERT_EQ(store.open(), 0);
        ASSERT_EQ(store.round(3), 0);
        if (!c.accept) {
            ASSERT_EQ(store.prepare(2), 0);
        }
        paxosIoClearError(store.id());
        paxosIoFaultArm(store.id(), c.fault, 0);
        int32_t failed = c.accept ? store.prepare(2) : store.confirm();
        EXPECT_NE(failed, 0);
        EXPECT_EQ(paxosIoLastError(store.id()), c.err);
        EXPECT_EQ(store.inst().ullLastCommitted, 3U);
        paxosIoFaultClear();

        // The store takes the next write where the failed one would have gone.
        store.forgetPending();
        ASSERT_EQ(store.round(2), 0);
        for (int pass = 0; pass < 2; pass++) {  // in this process, then after a restart
            SCOPED_TRACE(pass == 0 ? "in process" : "read back");
            EXPECT_EQ(store.inst().ullLastCommitted, 5U);
            for (uint64_t v = 1; v <= 5; v++) {
                int32_t ret = 1;
                EXPECT_EQ(store.read(v, &ret), store_test::valueFor(v)) << v;
                EXPECT_EQ(ret, 0) << v;
            }
            ASSERT_EQ(store.restart(), 0);
        }
    }
}

// Armed for one instance after some writes, a fault waits for its turn and
// touches no other instance.
TEST(LogFileIoFaults, FaultWaitsForItsWriteAndItsInstance)
{
    paxosIoFaultArm(7, PaxosIoFault::EIO_WRITE, 2);
    EXPECT_EQ(paxosIoFaultTake(8), PaxosIoFault::NONE);
    EXPECT_EQ(paxosIoFaultTake(7), PaxosIoFault::NONE);
    EXPECT_EQ(paxosIoFaultTake(7), PaxosIoFault::NONE);
    EXPECT_EQ(paxosIoFaultTake(7), PaxosIoFault::EIO_WRITE);
    EXPECT_EQ(paxosIoFaultTake(7), PaxosIoFault::NONE);
}

}  // namespace
