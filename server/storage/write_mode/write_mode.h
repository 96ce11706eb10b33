// The write-mode switch: the step tables that move the server, or one
// database, between write-back (data and consensus logs of the write-cache
// databases in NVRAM, store copies at rest) and write-through (store copies
// brought up to date and written after each NVRAM write, logs on disk), and
// the monitor's operations that order a change.
#ifndef VORN_SERVER_STORAGE_WRITE_MODE_H
#define VORN_SERVER_STORAGE_WRITE_MODE_H

#include "platform/types.h"
#include "server/core/serv_flow_step.h"
#include "server/storage/write_mode/write_ctrl.h"

// Server-wide tables and the mirror table of a node already in write-back.
extern const ServFlowStep s_vornServWriteThrough[10];
extern const ServFlowStep s_vornServWriteBack[10];
extern const ServFlowStep s_vornMirrWriteBack[1];
// Per-database tables (argument: the database id).
extern const DbWriteCtrlStep s_dbWriteThrough[7];
extern const DbWriteCtrlStep s_businessDbWriteBack[5];
extern const DbWriteCtrlStep s_dbWriteBack[5];

s32 processServWriteThrough();
s32 processServWriteBack();
s32 processMirrWriteBack();
s32 processDbWriteThrough(s32 dbId);
s32 processDbWriteBack(s32 dbId);
// The metadata database to write-through, and the undo of that in the
// shared-to-separated conversion.
s32 processCfgWriteThrough();
s32 processCfgWriteBackInStartSep();
// The server-wide change, only while the cluster write mode is 2; else 0.
s32 processVornWriteThrough();
s32 processVornWriteBack();

// Monitor operations writeBack and writeThrough: data is the operation
// record, whose first u64 is the operation code.
s32 chgServToWriteBack(void *data, u32 dataLen);
s32 chgServToWriteThrough(void *data, u32 dataLen);

#endif
