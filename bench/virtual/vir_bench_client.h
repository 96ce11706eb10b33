// What the virtual-database benchmarks ask of a cluster's master through the
// client library, and how they sum up their timings.
#ifndef VORN_BENCH_VIRTUAL_VIR_BENCH_CLIENT_H
#define VORN_BENCH_VIRTUAL_VIR_BENCH_CLIENT_H

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "server/proto/arch_db_desc.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_db.h"

namespace virbench {

constexpr u32 kTimeoutSec = 30;
using Clock = std::chrono::steady_clock;

inline double usSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// The p-th percentile (0 to 99) of the timings; 0 for none.
inline double percentile(std::vector<double> v, int p)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * p / 100)];
}

// Sends the archive (freed here) and tells whether the answer was "ok".
inline bool answeredOk(u16 master, u64 opcode, ARCHIVE_OBJ_S *archive)
{
    vornc::Reply reply;
    s32 ret = vornc::Client::callArchive(master, opcode, archive, kTimeoutSec, &reply);
    freeArchiveObj(archive);
    return ret == 0 && vornc::describeAnswer(reply) == "ok";
}

// The id an open of the database answers; 0 when none.
inline s32 openId(u16 master, const std::string &name)
{
    ARCHIVE_OBJ_S *open = openDbDesArch(name.c_str());
    vornc::Reply reply;
    s32 ret = vornc::Client::callArchive(master, VORN_OP_OPEN_DB, open, kTimeoutSec, &reply);
    freeArchiveObj(open);
    s32 dbId = 0;
    ARCHIVE_OBJ_S *a = ret == 0 ? deserArchiveObj(reply.payload.data(), (u32)reply.payload.size()) : nullptr;
    u64 opcode = 0;
    if (a == nullptr || IArchiveStartObjOper(a, &opcode) != 0 || opcode != VORN_OP_OPEN_DB ||
        IArchiveDBIdDes(a, &dbId) != 0) {
        dbId = 0;
    }
    freeArchiveObj(a);
    return dbId;
}

}  // namespace virbench

#endif
