/* nas_mem: the file service's allocator (stand-in). */
#include "kernel_patches/outside/nas/nas.h"

#ifdef __KERNEL__
MODULE_LICENSE("GPL");
#endif

void *nas_mem_zalloc(u32 size)
{
	return kzalloc(size, GFP_ATOMIC);
}
EXPORT_SYMBOL_GPL(nas_mem_zalloc);

void nas_mem_free(void *p)
{
	kfree(p);
}
EXPORT_SYMBOL_GPL(nas_mem_free);
