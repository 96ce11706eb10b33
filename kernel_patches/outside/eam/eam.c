/*
 * eam (stand-in): the port converters write "<name>:<id>,<port>" into the
 * alarm string, the table of port converters (one entry names the FC port
 * incompatibility alarm with the generic port converter, as the shipped
 * table does), the common information and the original choice, which searches
 * the table first.
 */
#include "kernel_patches/outside/eam/eam.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_standin.h"

/* Turns a port alarm record into a parameter string of the form name:0xid,port or
   name:0xid,location. The original convertPortAlarm tries convertPortAlarmArray first. Only when
   no entry there has a converter does it gather the common information and pick a converter by id.
   The two globals steer and count that gathering, and eam_standin_init resets them. In a kernel
   build, a trigger converts one alarm and checks which converter wrote the text. */
int g_eamCommonInfoResult;
u32 g_eamCommonInfoCalls;

static int eam_write(char *alarmStr, const char *name, u64 id, u32 port)
{
	snprintf(alarmStr, EAM_ALARM_STR_LEN, "%s:0x%llx,%u", name, (unsigned long long)id, port);
	return 0;
}

/* The table has no entry for this converter: the incompatibility id leads to convert_generic_port
   there. For port 3 this one writes "fc_incompatible:0x100f00d40004,3" and the generic one
   "port:0x100f00d40004,3", so the prefix tells them apart. */
KP_STANDIN int convertPortFCIncompatibleAlarm(DMI_ALARM_S *alarm, char *alarmStr)
{
	return eam_write(alarmStr, "fc_incompatible", alarm->alarmId, alarm->portId);
}

static int convert_generic_port(DMI_ALARM_S *alarm, char *alarmStr)
{
	return eam_write(alarmStr, "port", alarm->alarmId, alarm->portId);
}

static int convert_port_down(DMI_ALARM_S *alarm, char *alarmStr)
{
	return eam_write(alarmStr, "port_down", alarm->alarmId, alarm->portId);
}

/* Slots without an initialiser are zero, and their NULL converter makes the search pass over them.
   Id 0xF00010002 appears twice: its first entry has no converter, so the search must go on to the
   second. */
EAM_PORT_ALARM_ENTRY_S convertPortAlarmArray[EAM_PORT_ALARM_ENTRIES] = {
	{ 0xF00010001ULL, convert_port_down },
	{ 0xF00010002ULL, NULL },
	{ 0xF00010002ULL, convert_generic_port },
	{ EAM_ALARM_FC_PORT_INCOMPATIBLE, convert_generic_port },
};

void eam_standin_init(void)
{
	g_eamCommonInfoResult = 0;
	g_eamCommonInfoCalls = 0;
}

KP_STANDIN int getCommonPortAlarmInfo(EAM_COMMON_PORT_ALARM_INFO_S *info)
{
	/* Counted before the result is checked, so calls made to fail count too. */
	g_eamCommonInfoCalls++;
	if (g_eamCommonInfoResult != 0)
		return g_eamCommonInfoResult;
	/* The caller must have set dmiAlarm, since the id and port are read through it. */
	info->alarmId = info->dmiAlarm->alarmId;
	info->portId = info->dmiAlarm->portId;
	info->enclosureId = 1;
	snprintf(info->location, sizeof(info->location), "CTE0.A.IOM%u", info->portId);
	return 0;
}

static int eam_write_common(EAM_COMMON_PORT_ALARM_INFO_S *info, char *alarmStr, const char *name)
{
	snprintf(alarmStr, EAM_ALARM_STR_LEN, "%s:0x%llx,%s", name, (unsigned long long)info->alarmId, info->location);
	return 0;
}

KP_STANDIN int convertExpPortAlarm(EAM_COMMON_PORT_ALARM_INFO_S *info, char *alarmStr)
{
	return eam_write_common(info, alarmStr, "exp_port");
}

KP_STANDIN int convertSASPortNegotiateLowAlarm(EAM_COMMON_PORT_ALARM_INFO_S *info, char *alarmStr)
{
	return eam_write_common(info, alarmStr, "sas_negotiate_low");
}

KP_STANDIN int convertSasPortLinkErrorAlarm(EAM_COMMON_PORT_ALARM_INFO_S *info, char *alarmStr)
{
	return eam_write_common(info, alarmStr, "sas_link_error");
}

KP_STANDIN int KP_ORIGINAL(convertPortAlarm)(DMI_ALARM_S *alarm, char *alarmStr)
{
	EAM_COMMON_PORT_ALARM_INFO_S info;
	u32 i;
	int r;
	KP_ORIGINAL_CALLED();
	if (alarm == NULL || alarmStr == NULL)
		return -1;
	/* The first entry with both a matching id and a converter wins; a match with a NULL converter
	   does not end the search. */
	for (i = 0; i < EAM_PORT_ALARM_ENTRIES; ++i)
		if (convertPortAlarmArray[i].alarmId == alarm->alarmId && convertPortAlarmArray[i].convert != NULL)
			return convertPortAlarmArray[i].convert(alarm, alarmStr);
	/* The clearing has to come before dmiAlarm is set, or it would wipe the pointer that
	   getCommonPortAlarmInfo reads. */
	memset(&info, 0, sizeof(info));
	info.dmiAlarm = alarm;
	r = getCommonPortAlarmInfo(&info);
	if (r != 0)
		return r;
	if (alarm->alarmId == EAM_ALARM_EXP_PORT)
		return convertExpPortAlarm(&info, alarmStr);
	if (alarm->alarmId == EAM_ALARM_SAS_NEGOTIATE_LOW)
		return convertSASPortNegotiateLowAlarm(&info, alarmStr);
	if (alarm->alarmId == EAM_ALARM_SAS_LINK_ERROR)
		return convertSasPortLinkErrorAlarm(&info, alarmStr);
	/* An id that nothing converts ends here with alarmStr untouched, although the common
	   information was already asked for. */
	return -1;
}

#ifdef __KERNEL__
/* The FC port incompatibility alarm: the table's generic converter before the
 * patch, its own converter with it. */
static char s_text[EAM_ALARM_STR_LEN];
static void call_convert(void)
{
	DMI_ALARM_S alarm = { EAM_ALARM_FC_PORT_INCOMPATIBLE, 3, 0 };
	/* Text left from an earlier run would otherwise satisfy the check in eam_trigger. */
	memset(s_text, 0, sizeof(s_text));
	convertPortAlarm(&alarm, s_text);
}
static const kp_standin_call s_eam_calls[] = { call_convert };

static const char *eam_trigger(void)
{
	static char buf[32];
	const char *answer = kp_run_calls(s_eam_calls, ARRAY_SIZE(s_eam_calls), buf, sizeof(buf));
	/* 16 is the length of "fc_incompatible:", so only the prefix is compared, not the id or port. */
	if (strcmp(answer, "patched") == 0 && strncmp(s_text, "fc_incompatible:", 16) != 0)
		return "wrong converter";
	return answer;
}
KP_STANDIN_TRIGGER(eam_trigger);

static int __init eam_init(void) { return 0; }
static void __exit eam_exit(void) {}
module_init(eam_init);
module_exit(eam_exit);
MODULE_LICENSE("GPL");
#endif
