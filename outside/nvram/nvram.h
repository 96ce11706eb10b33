// Disk and NVRAM facts of a node: the state of the NVRAM write cache, and the
// name and health of logical disks.
//
// The NVRAM state comes from the node configuration ("nvram_state"). Disk
// facts come from the node's device table NVRAM_DEVICE_TABLE_PATH, one disk a
// line: "<logical id> <device name> [<healthy 0|1>]", '#' starting a comment.
// A node without disks has no table and every disk query fails.
#ifndef VORN_OUTSIDE_NVRAM_NVRAM_H
#define VORN_OUTSIDE_NVRAM_NVRAM_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NVRAM_DEVICE_TABLE_PATH "/etc/zul/vorn_ld_devices.conf"
#define NVRAM_DEVICE_NAME_LEN 32u

// NVRAM states: 2 means the NVRAM failed.
#define NVRAM_STATE_NORMAL 0u
#define NVRAM_STATE_FAULT 2u

// 0 with the state, -1 when the configuration was refused or state is NULL.
s32 getNvramState(u32 *state);

// 0 with the device name ("sda") of logical disk logicId in name (len bytes,
// NVRAM_DEVICE_NAME_LEN is enough); -1 when the disk is unknown or the table
// is missing or refused.
s32 getBDMDeviceNameByLogicId(u32 logicId, char *name, u32 len);

// 0 with *healthy 1 or 0 when the table tells the disk's health; -1 when it
// has no answer (unknown disk, no health column, no table).
s32 getLdDeviceHealthyInfo(u32 logicId, u32 *healthy);

#ifdef __cplusplus
}
#endif

#endif
