/* Kernel only: the address of a symbol by name ("module:name" for a module's
 * own symbols, static ones included). kallsyms_lookup_name is not exported to
 * modules; a kprobe placed on it tells its address once. */
#ifndef KP_KALLSYMS_H
#define KP_KALLSYMS_H

#include <linux/kprobes.h>

static unsigned long kp_lookup_name(const char *name)
{
	static unsigned long (*lookup)(const char *);
	if (lookup == NULL) {
		struct kprobe kp = { .symbol_name = "kallsyms_lookup_name" };
		if (register_kprobe(&kp) < 0)
			return 0;
		lookup = (unsigned long (*)(const char *))kp.addr;
		unregister_kprobe(&kp);
	}
	return lookup(name);
}

#endif
