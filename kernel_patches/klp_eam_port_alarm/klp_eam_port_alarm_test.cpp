// The port alarm conversion: the FC port incompatibility alarm first, then the
// table, then the three alarms built from the common port information.
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/eam/eam.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
int kp_patch_bind(void);
}

namespace {

class EamPortAlarm : public ::testing::Test {
public:
	void SetUp() override
	{
		kp::reset();
		ASSERT_EQ(kp_patch_bind(), 0);
		eam_standin_init();
		memset(text, 0, sizeof(text));
	}

	int convert(u64 id)
	{
		DMI_ALARM_S alarm{id, 4, 0};
		return convertPortAlarm(&alarm, text);
	}

	char text[EAM_ALARM_STR_LEN];
};

TEST_F(EamPortAlarm, EachIdReachesItsConverter)
{
	struct Case {
		u64 id;
		int result;
		const char *text;
		u32 commonCalls;
	} cases[] = {
		// The table holds an entry for this id; its own converter still wins.
		{EAM_ALARM_FC_PORT_INCOMPATIBLE, 0, "fc_incompatible:0x100f00d40004,4", 0},
		{0xF00010001ULL, 0, "port_down:0xf00010001,4", 0},
		// An entry without a converter is passed over for the next of that id.
		{0xF00010002ULL, 0, "port:0xf00010002,4", 0},
		{EAM_ALARM_EXP_PORT, 0, "exp_port:0xf00060004,CTE0.A.IOM4", 1},
		{EAM_ALARM_SAS_NEGOTIATE_LOW, 0, "sas_negotiate_low:0xf0006000a,CTE0.A.IOM4", 1},
		{EAM_ALARM_SAS_LINK_ERROR, 0, "sas_link_error:0xf00060010,CTE0.A.IOM4", 1},
		{0x1234ULL, -1, "", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.id));
		SetUp();
		EXPECT_EQ(convert(c.id), c.result);
		EXPECT_STREQ(text, c.text);
		EXPECT_EQ(g_eamCommonInfoCalls, c.commonCalls);
	}
	EXPECT_EQ(kp::logCount("EAM_CTRL: Alarm id(0x1234) is invalid."), 1);
}

TEST_F(EamPortAlarm, AFailedCommonInformationIsReturnedWithoutTheInvalidIdLine)
{
	g_eamCommonInfoResult = 0x55;
	EXPECT_EQ(convert(0x1234ULL), 0x55);
	EXPECT_EQ(g_eamCommonInfoCalls, 1u);
	EXPECT_EQ(kp::logCount("EAM_CTRL: get commom port alarmInfo id(0x1234) is invalid."), 1);
	EXPECT_EQ(kp::logCount("Alarm id(0x1234) is invalid."), 0);
	EXPECT_EQ(kp::services().log.back().cls, 3804u);
}

TEST_F(EamPortAlarm, AMissingRecordOrStringIsRefused)
{
	DMI_ALARM_S alarm{EAM_ALARM_FC_PORT_INCOMPATIBLE, 1, 0};
	EXPECT_EQ(convertPortAlarm(nullptr, text), -1);
	EXPECT_EQ(convertPortAlarm(&alarm, nullptr), -1);
	EXPECT_EQ(kp::logCount("EAM_ASSERT: ((void *)0) != dmiAlarm."), 1);
	EXPECT_EQ(kp::logCount("EAM_ASSERT: ((void *)0) != alarmStr."), 1);
	EXPECT_EQ(kp::services().log.back().cls, 6201u);
	EXPECT_EQ(kp::services().log.back().mid, 48u);
}

}  // namespace
