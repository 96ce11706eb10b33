// The eighteen request processors: per processor mode, three for writes and
// three for reads, each serving the databases of one residue class modulo 3.
#ifndef VORN_SERVER_STORAGE_REQ_PROCESSOR_H
#define VORN_SERVER_STORAGE_REQ_PROCESSOR_H

#include <pthread.h>

#include <vector>

#include "outside/nodefabric/cluster_queue.h"
#include "server/core/thread_processor.h"
#include "server/storage/exec/db_executor.h"

constexpr u32 VORN_REQ_PROCESSOR_NUM = 18;
constexpr u32 VORN_PACKAGE_QUEUE_LEN = 10000;

class DbWriters;

struct ReqProcessor {
    ThreadProcessor base;
    u16 index;
    u16 reqType;
    u16 processorMode;
    CLUSTER_QUEUE_S *packageQueue;
    u64 queuedNum;
    u64 succeedNum;
    u64 failedNum;
    u64 totalTime;
    u64 averageTime;
    u64 maxTime;
    u64 minTime;
    pthread_mutex_t mutex;
    // A write processor's writers (req_processor_writers.h); null for reads.
    DbWriters *writers;
};

extern ReqProcessor *g_vornReqProcessor[VORN_REQ_PROCESSOR_NUM];

u16 getReqprocessorId(u32 dbId, u32 reqType, u16 mode);
void notifyProcessorSemUp(u32 dbId, u32 reqType, u16 mode);
s32 addDBRequestToManager(VornReqPackage *package);
void updateProcessorResult(u16 index, s32 result);
void updateProcessorCostTime(u16 index, u64 ns);

// Packages.
VornReqPackage *createVornReqPackage(u32 reqType);
// The databases a processor serves, the metadata database first (when it
// runs), then the business ones in list order.
std::vector<s32> dbsOfProcessor(const ReqProcessor *processor);
// The next package of a database's queue for the processor's type and mode
// (up to VORN_PACKAGE_MAX writes, or one read); null when nothing is queued.
VornReqPackage *takeDbPackage(ReqProcessor *processor, s32 dbId);
// Packages one of each served database's queue onto the processor's own.
void startDispatchDbRequest(ReqProcessor *processor);
void setVornReqPackageResult(VornReqPackage *package, s32 result);
void updateVornReqPackageSnapshot(VornReqPackage *package);
void callbackVornReqPackage(VornReqPackage *package);
void destoryVornReqPackage(VornReqPackage *package);
void freeVornReqPackage(VornReqPackage *package);
s32 processDbReqPackage(ReqProcessor *processor, VornReqPackage *package);

#endif
