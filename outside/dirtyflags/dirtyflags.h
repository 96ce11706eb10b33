// The cluster-wide store of the per-node dirty flags: three rows (node copy,
// NVRAM copy, recoverable) of one byte per node 0 to 7; 1 valid, 2 invalid,
// 0 not set. The store lives in the monitor process (node monitor_node of the
// node configuration, sid DIRTY_FLAG_STORE_SID) and is reached over the
// transport; a 0 byte in a written block leaves the stored byte as it is.
#ifndef VORN_OUTSIDE_DIRTYFLAGS_DIRTYFLAGS_H
#define VORN_OUTSIDE_DIRTYFLAGS_DIRTYFLAGS_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Rows of the dirty-flag block (one byte per node id 0 to 7 in each row); the
// monitor client hands the same block in the cluster information.
#define CLS_MON_DIRTY_ROW_NUM 3
#define CLS_MON_DIRTY_NODE_NUM 8
#define CLS_MON_DIRTY_FLAG_LEN 24

typedef struct {
    u8 flagBitMap[CLS_MON_DIRTY_ROW_NUM][CLS_MON_DIRTY_NODE_NUM];
} VORN_DIRTY_FLAG_VALID_S;

#define DIRTY_FLAG_STORE_PID 1082u   // module id of the store
#define DIRTY_FLAG_STORE_SID 1u      // the monitor process's sid
#define DIRTY_FLAG_SYNC_TIMEOUT 3u   // seconds a write waits for the store

// Request opcodes and the answer: u32 result (little-endian), then the stored
// block as it is after the request (24 bytes, row by row).
#define DIRTY_FLAG_OP_SET 1u
#define DIRTY_FLAG_OP_GET 2u
#define DIRTY_FLAG_RESULT_OK 0u
#define DIRTY_FLAG_RESULT_BAD_VALUE 1u
#define DIRTY_FLAG_RESULT_BAD_SENDER 2u
#define DIRTY_FLAG_RESULT_BAD_REQUEST 3u
#define DIRTY_FLAG_ANSWER_LEN 28u

// Writes the non-zero bytes of the block to the store and waits for its
// answer. 0 when stored; -1 when a byte is not 0, 1 or 2, the store refused
// the block, or no answer came.
s32 setVornDirtyFlagSync(const VORN_DIRTY_FLAG_VALID_S *dirtyFlag);

#ifdef __cplusplus
}
#endif

#endif
