/*
 * klp_eam_port_alarm: the FC port incompatibility alarm goes straight to its
 * own converter, before the table of port converters is searched (the table's
 * entry for its id gives the wrong parameter string).
 */
#include "kernel_patches/outside/eam/eam.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"

/* KP() is used below only on names from this list, so a further function or table of the same kind
   needs its entry here first. */
#define EAM_BINDINGS(X)                                                                   \
	X(convertPortFCIncompatibleAlarm)                                                 \
	X(convertPortAlarmArray)                                                          \
	X(getCommonPortAlarmInfo)                                                         \
	X(convertExpPortAlarm)                                                            \
	X(convertSASPortNegotiateLowAlarm)                                                \
	X(convertSasPortLinkErrorAlarm)
KP_BINDINGS(EAM_BINDINGS);

#define EAM_CLASS_ASSERT 6201
#define EAM_CLASS_COMMON_INVALID 3804
#define EAM_CLASS_ID_INVALID 3805

typedef int (*eam_common_converter)(EAM_COMMON_PORT_ALARM_INFO_S *info, char *alarmStr);

/* Returns the chosen converter's own result. It gives -1 for a null argument or an id nobody
   handles, and the code of getCommonPortAlarmInfo when that fails. */
int convertPortAlarm(DMI_ALARM_S *alarm, char *alarmStr)
{
	EAM_COMMON_PORT_ALARM_INFO_S info;
	/* An automatic array, so the KP() expressions are evaluated on each call and need not be
	   constant initialisers. */
	const struct {
		u64 id;
		eam_common_converter convert;
	} common[] = {
		{ EAM_ALARM_EXP_PORT, KP(convertExpPortAlarm) },
		{ EAM_ALARM_SAS_NEGOTIATE_LOW, KP(convertSASPortNegotiateLowAlarm) },
		{ EAM_ALARM_SAS_LINK_ERROR, KP(convertSasPortLinkErrorAlarm) },
	};
	u32 i;
	int r;

	if (alarm == NULL) {
		DBG_Log(EAM_MID, DBG_LOG_ERR, __func__, 3816, EAM_CLASS_ASSERT, "EAM_ASSERT: %s.", "((void *)0) != dmiAlarm");
		return -1;
	}
	if (alarmStr == NULL) {
		DBG_Log(EAM_MID, DBG_LOG_ERR, __func__, 3817, EAM_CLASS_ASSERT, "EAM_ASSERT: %s.", "((void *)0) != alarmStr");
		return -1;
	}
	if (alarm->alarmId == EAM_ALARM_FC_PORT_INCOMPATIBLE)
		return KP(convertPortFCIncompatibleAlarm)(alarm, alarmStr);
	/* An entry with a null converter does not end the search: a later entry with the same id can
	   still serve, and if none does the id goes on to the common converters. */
	for (i = 0; i < EAM_PORT_ALARM_ENTRIES; ++i) {
		const EAM_PORT_ALARM_ENTRY_S *e = &KP(convertPortAlarmArray)[i];
		if (e->alarmId == alarm->alarmId && e->convert != NULL)
			return e->convert(alarm, alarmStr);
	}

	/* Zeroed first because only dmiAlarm is filled in here; the query then finds the alarm through
	   that field. */
	memset(&info, 0, sizeof(info));
	info.dmiAlarm = alarm;
	/* Runs for every id the table did not serve, even an unknown one. A failure therefore returns
	   this code and its own warning, and the invalid id line below is not reached. */
	r = KP(getCommonPortAlarmInfo)(&info);
	if (r != 0) {
		DBG_Log(EAM_MID, DBG_LOG_WARN, __func__, 3847, EAM_CLASS_COMMON_INVALID,
			"EAM_CTRL: get commom port alarmInfo id(0x%llx) is invalid.", alarm->alarmId);
		return r;
	}
	for (i = 0; i < ARRAY_SIZE(common); ++i)
		if (common[i].id == alarm->alarmId)
			return common[i].convert(&info, alarmStr);
	DBG_Log(EAM_MID, DBG_LOG_WARN, __func__, 3869, EAM_CLASS_ID_INVALID, "EAM_CTRL: Alarm id(0x%llx) is invalid.",
		alarm->alarmId);
	return -1;
}

#include "kernel_patches/env/kp_patch.h"

KP_FORCE("convertPortAlarm");
KP_LIVEPATCH("eam", KP_REPLACE(convertPortAlarm));
