/* nas_mem: the file service's allocator (stand-in). */
#include "kernel_patches/outside/nas/nas.h"

#ifdef __KERNEL__
MODULE_LICENSE("GPL");
#endif

/* For logic tests: when n, the n-th allocation from now fails. */
u32 g_nasMemFailAt;

void *nas_mem_zalloc(u32 size)
{
	if (g_nasMemFailAt > 0 && --g_nasMemFailAt == 0)
		return NULL;
	return kzalloc(size, GFP_ATOMIC);
}
EXPORT_SYMBOL_GPL(nas_mem_zalloc);

void nas_mem_free(void *p)
{
	kfree(p);
}
EXPORT_SYMBOL_GPL(nas_mem_free);
