/*
 * The trigger of a stand-in object in the VM load test: writing to
 * /sys/module/<object>/parameters/trigger runs the object's trigger function,
 * which calls a patched function the ordinary way and names who answered in
 * /sys/module/<object>/parameters/answer ("original", "patched" or what else it
 * saw). Kernel only.
 */
#ifndef KP_STANDIN_H
#define KP_STANDIN_H

#ifdef __KERNEL__
#include <linux/moduleparam.h>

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
