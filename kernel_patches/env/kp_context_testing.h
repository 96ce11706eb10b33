// A parent context for logic tests of context steps: a call runs as the one
// step of a parent context, which waits for it, and the test sees how often the
// parent was resumed (a step that ends or fails completes its parent).
#pragma once

#include "kernel_patches/outside/kservices/kservices.h"

#include <functional>

namespace kp {

class ParentContext {
public:
	// Runs call(parent) as the parent's waiting step.
	void run(std::function<void(CONTEXT_S *)> call)
	{
		static const CONTEXT_STEP_S steps[] = {{0, "PARENT", action, check}};
		call_ = std::move(call);
		current() = this;
		CONTEXT_S *parent = allocContextAndScheduler(nullptr, 8, 3, -2, 0, "test");
		if (parent == nullptr)
			return;
		initContextSafe(parent, steps, 1);
		executeContextWithLoc(parent, "test", 0);
	}

	int resumed = 0;

private:
	static ParentContext *&current()
	{
		static ParentContext *p;
		return p;
	}
	static s32 action(CONTEXT_S *ctx)
	{
		current()->call_(ctx);
		return CONTEXT_WAIT;
	}
	static s32 check(CONTEXT_S *)
	{
		current()->resumed++;
		return CONTEXT_GO_ON;
	}

	std::function<void(CONTEXT_S *)> call_;
};

}  // namespace kp
