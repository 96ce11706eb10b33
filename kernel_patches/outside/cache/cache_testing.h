// The logic tests' fixture of the cache patches: fresh services and stand-in,
// the interface methods registered, the patch bound, and a sent request of
// vnode 4 with a mirror context of the volume kind.
#pragma once

#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/cache/cache.h"

#include <gtest/gtest.h>

extern "C" int kp_patch_bind(void);

class CacheTest : public ::testing::Test {
public:
	void SetUp() override
	{
		kp::reset();
		kservicesXrbReset();
		cache_standin_init();
		cache_standin_register(true);
		g_cacheBugReports = 0;
		g_cacheBugAnswer = 0;
		ASSERT_EQ(kp_patch_bind(), 0);
		obj.vnodeId = 4;
		ctx = CACHE_MIR_CTX_S{0, &obj};
		req = CACHE_REQ_S{};
		INIT_LIST_HEAD(&req.waitNode);
		req.mirCtx = &ctx;
	}

	CACHE_MIR_OBJ_S obj{};
	CACHE_MIR_CTX_S ctx{};
	CACHE_REQ_S req{};
};
