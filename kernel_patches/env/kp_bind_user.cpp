// Logic tests bind a patch to the stand-in object linked into the test program:
// the program exports its symbols, so the names are found where the kernel would
// find them in the object's symbol table.
#include "kernel_patches/env/kp_bind.h"

#include <dlfcn.h>

extern "C" int kp_bind_all(const char *object, struct kp_binding *table)
{
	for (struct kp_binding *b = table; b->name != nullptr; ++b) {
		void *addr = dlsym(RTLD_DEFAULT, b->name);
		if (addr == nullptr) {
			fprintf(stderr, "%s: %s not found\n", object, b->name);
			return -1;
		}
		*b->slot = addr;
	}
	return 0;
}
