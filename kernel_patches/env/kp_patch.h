/*
 * The live-patch declaration of a patch module: the object it patches, the
 * functions it replaces and its force list. Included last by a patch source,
 * after its replacements and KP_BINDINGS.
 *
 *   KP_FORCE("getWriteSlaveDeadline,pairWriteSlaveRetry");
 *   KP_LIVEPATCH("pair", KP_REPLACE(getWriteSlaveDeadline), KP_REPLACE(pairWriteSlaveRetry));
 *
 * Kernel 6.1 enables a patch with klp_enable_patch() (registration is gone) and
 * has no per-function force mark; the force list is kept as module information
 * ("klp_force") so it stays with the module, and the transition is left to the
 * kernel's consistency model.
 */
#ifndef KP_PATCH_H
#define KP_PATCH_H

#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/outside/kservices/kservices.h"

#ifdef __KERNEL__
#include <linux/livepatch.h>
#include "kernel_patches/env/kp_kallsyms.h"

#define KP_REPLACE(fn) { .old_name = #fn, .new_func = fn }
/* For an object with several local functions of the name: the first one. */
#define KP_REPLACE_FIRST(fn) { .old_name = #fn, .new_func = fn, .old_sympos = 1 }
#define KP_FORCE(list) MODULE_INFO(klp_force, list)

static int kp_bind_all(const char *object, struct kp_binding *table)
{
	char qualified[MODULE_NAME_LEN + KSYM_NAME_LEN + 2];
	struct kp_binding *b;

	for (b = table; b->name != NULL; ++b) {
		unsigned long addr;
		snprintf(qualified, sizeof(qualified), "%s:%s", object, b->name);
		addr = kp_lookup_name(qualified);
		if (addr == 0) {
			pr_err("livepatch %s: %s not found\n", THIS_MODULE->name, qualified);
			return -ENOENT;
		}
		*b->slot = (void *)addr;
	}
	return 0;
}

#define KP_LIVEPATCH(object, ...)                                                  \
	static struct klp_func kp_funcs[] = { __VA_ARGS__, {} };                   \
	static int kp_pre_patch(struct klp_object *obj)                            \
	{                                                                          \
		return kp_bind_all(obj->name, kp_object_bindings);                 \
	}                                                                          \
	static struct klp_object kp_objs[] = {                                     \
		{ .name = object, .funcs = kp_funcs, .callbacks = { .pre_patch = kp_pre_patch } }, \
		{}                                                                 \
	};                                                                         \
	static struct klp_patch kp_patch = { .mod = THIS_MODULE, .objs = kp_objs }; \
	static int __init kp_init(void)                                            \
	{                                                                          \
		int rc = kp_bind_all(KSERVICES_OBJECT, kp_service_bindings);      \
		return rc ? rc : klp_enable_patch(&kp_patch);                      \
	}                                                                          \
	static void __exit kp_exit(void)                                           \
	{                                                                          \
	}                                                                          \
	module_init(kp_init);                                                      \
	module_exit(kp_exit);                                                      \
	MODULE_LICENSE("GPL");                                                     \
	MODULE_INFO(livepatch, "Y")

#else

#define KP_REPLACE(fn) fn
#define KP_REPLACE_FIRST(fn) fn
#define KP_FORCE(list) extern int kp_user_no_modinfo
/* A logic test calls kp_patch_bind() first: it binds the patch to the stand-in
 * object linked into the test program. */
#define KP_LIVEPATCH(object, ...)                                                  \
	int kp_patch_bind(void);                                                   \
	int kp_patch_bind(void)                                                    \
	{                                                                          \
		return kp_bind_all(object, kp_object_bindings);                   \
	}                                                                          \
	extern int kp_user_no_modinfo

#endif

#endif
