/*
 * Binding of a patch to its object's functions and data.
 *
 * A patch calls functions and reads data of the object it patches that the
 * object does not export (static ones included). Each such name gets a slot that
 * holds its address; the patch writes KP(name) where it uses it. The slots are
 * filled by name when the object is patched: in the kernel from the object's own
 * symbols ("object:name" through kallsyms, in the patch's pre-patch callback, so
 * also when the object is loaded after the patch); in a logic test from the
 * stand-in object linked into the test program. A name that cannot be found
 * refuses the patch of that object.
 *
 *   #define BINDINGS(X) X(getLunCtrl) X(g_maxLunNumber)
 *   KP_BINDINGS(BINDINGS);
 *   ... KP(getLunCtrl)(lunId) ... KP(g_maxLunNumber) ...
 */
#ifndef KP_BIND_H
#define KP_BIND_H

#include "kernel_patches/env/kp_env.h"

#ifdef __cplusplus
extern "C" {
#endif

struct kp_binding {
	const char *name;
	void **slot;
};

#define KP_SLOT(name) static __typeof__(&name) kp_##name;
#define KP_ENTRY(name) { #name, (void **)&kp_##name },
#define KP_BINDINGS(LIST)                                                          \
	LIST(KP_SLOT)                                                              \
	static struct kp_binding kp_object_bindings[] = { LIST(KP_ENTRY){ NULL, NULL } }
#define KP_NO_BINDINGS() static struct kp_binding kp_object_bindings[] = { { NULL, NULL } }
#define KP(name) (*kp_##name)

/* A stand-in object defines the originals of the functions its patches replace
 * as KP_STANDIN ... KP_ORIGINAL(name): the name itself in the kernel; in a logic test, where the
 * replacement of the same name is linked beside it, name_original. */
/* Stand-in functions are real calls the compiler may not see through (no
 * inlining, no constant results folded into callers), so a call reaches the
 * entry the live patch redirects. */
#define KP_STANDIN noinline __attribute__((noipa))

#ifdef __KERNEL__
#define KP_ORIGINAL(name) name
#else
#define KP_ORIGINAL(name) name##_original
#endif

#ifndef __KERNEL__
/* Fills every slot of table from the program's own symbols; 0, or -1 after
 * naming the first name that is missing on standard error. */
int kp_bind_all(const char *object, struct kp_binding *table);
#endif

#ifdef __cplusplus
}
#endif

#endif
