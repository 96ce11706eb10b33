/*
 * The trigger of a stand-in object in the VM load test: writing to
 * /sys/module/<object>/parameters/trigger runs the object's trigger function,
 * which calls the patched functions the ordinary way and names who answered in
 * /sys/module/<object>/parameters/answer: "patched" when every call reached a
 * replacement, "original" when every call reached its original, else
 * "mask:0x..." with a bit set for each call that was redirected (or what else it
 * saw).
 *
 * Every original counts its calls (KP_ORIGINAL_CALLED), so a call that leaves
 * the count as it was was answered by a replacement.
 */
#ifndef KP_STANDIN_H
#define KP_STANDIN_H

static unsigned long kp_original_calls __attribute__((unused));
#define KP_ORIGINAL_CALLED() (kp_original_calls++)

#ifdef __KERNEL__
#include <linux/moduleparam.h>

typedef void (*kp_standin_call)(void);

/* Runs the calls in order and names who answered them. */
static __attribute__((unused)) const char *kp_run_calls(const kp_standin_call *calls, unsigned n, char *buf, size_t len)
{
	unsigned long redirected = 0;
	unsigned i;

	for (i = 0; i < n; ++i) {
		unsigned long before = kp_original_calls;
		calls[i]();
		if (kp_original_calls == before)
			redirected |= 1UL << i;
	}
	if (redirected == (1UL << n) - 1)
		return "patched";
	if (redirected == 0)
		return "original";
	snprintf(buf, len, "mask:0x%lx", redirected);
	return buf;
}

#define KP_STANDIN_TRIGGER(fn)                                                     \
	static char kp_answer[64] = "none";                                        \
	module_param_string(answer, kp_answer, sizeof(kp_answer), 0444);           \
	static int kp_trigger_set(const char *val, const struct kernel_param *kp)  \
	{                                                                          \
		strscpy(kp_answer, fn(), sizeof(kp_answer));                       \
		return 0;                                                          \
	}                                                                          \
	static const struct kernel_param_ops kp_trigger_ops = { .set = kp_trigger_set }; \
	module_param_cb(trigger, &kp_trigger_ops, NULL, 0200)
#else
#define KP_STANDIN_TRIGGER(fn) extern int kp_user_no_trigger
#endif

#endif
