/*
 * eam, the alarm conversion module: a port alarm reported by the device layer
 * becomes the alarm's parameter string through the converter of its id.
 */
#ifndef EAM_H
#define EAM_H

#include "kernel_patches/env/kp_env.h"

#ifdef __cplusplus
extern "C" {
#endif

#define EAM_MID 48
#define EAM_ALARM_FC_PORT_INCOMPATIBLE 0x100F00D40004ULL
#define EAM_ALARM_EXP_PORT 0xF00060004ULL
#define EAM_ALARM_SAS_NEGOTIATE_LOW 0xF0006000AULL
#define EAM_ALARM_SAS_LINK_ERROR 0xF00060010ULL
#define EAM_PORT_ALARM_ENTRIES 37
#define EAM_ALARM_STR_LEN 256

/* The device layer's alarm record: the id first. */
typedef struct DMI_ALARM_S {
	u64 alarmId;
	u32 portId;
	u32 param;
} DMI_ALARM_S;

/* The common port alarm information (112 bytes), the alarm record last. */
typedef struct EAM_COMMON_PORT_ALARM_INFO_S {
	u64 alarmId;
	u32 portId;
	u32 enclosureId;
	char location[88];
	DMI_ALARM_S *dmiAlarm;
} EAM_COMMON_PORT_ALARM_INFO_S;

typedef int (*EAM_PORT_CONVERTER)(DMI_ALARM_S *alarm, char *alarmStr);
typedef struct EAM_PORT_ALARM_ENTRY_S {
	u64 alarmId;
	EAM_PORT_CONVERTER convert;
} EAM_PORT_ALARM_ENTRY_S;

extern EAM_PORT_ALARM_ENTRY_S convertPortAlarmArray[EAM_PORT_ALARM_ENTRIES];

int convertPortFCIncompatibleAlarm(DMI_ALARM_S *alarm, char *alarmStr);
int getCommonPortAlarmInfo(EAM_COMMON_PORT_ALARM_INFO_S *info);
int convertExpPortAlarm(EAM_COMMON_PORT_ALARM_INFO_S *info, char *alarmStr);
int convertSASPortNegotiateLowAlarm(EAM_COMMON_PORT_ALARM_INFO_S *info, char *alarmStr);
int convertSasPortLinkErrorAlarm(EAM_COMMON_PORT_ALARM_INFO_S *info, char *alarmStr);
int convertPortAlarm(DMI_ALARM_S *alarm, char *alarmStr);
int convertPortAlarm_original(DMI_ALARM_S *alarm, char *alarmStr);

/* Stand-in: what getCommonPortAlarmInfo answers, and how often it was asked. */
extern int g_eamCommonInfoResult;
extern u32 g_eamCommonInfoCalls;
void eam_standin_init(void);

#ifdef __cplusplus
}
#endif

#endif
