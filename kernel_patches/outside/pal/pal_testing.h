// The logic tests' fixture of the pal patches: fresh services, contexts and
// stand-in, the patch bound; after each test no context is left and no lock
// is held.
#pragma once

#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/pal/pal.h"

#include <gtest/gtest.h>

extern "C" int kp_patch_bind(void);

class PalTest : public ::testing::Test {
public:
	void SetUp() override
	{
		kp::reset();
		kservicesCtxReset();
		pal_standin_init();
		ASSERT_EQ(kp_patch_bind(), 0);
	}

	void TearDown() override
	{
		EXPECT_EQ(g_kservicesCtx.contextsLive, 0);
		EXPECT_EQ(kp_user_locks_held(), 0);
	}
};
