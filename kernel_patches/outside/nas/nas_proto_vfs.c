/* nas_proto_vfs: the file-system view of the protocol servers (stand-in). */
#include "kernel_patches/outside/nas/nas.h"

#ifdef __KERNEL__
MODULE_LICENSE("GPL");
#endif

const char *nas_entry_name_get(const struct nas_entry *entry)
{
	if (entry == NULL || entry->name[0] == '\0')
		return NULL;
	return entry->name;
}
EXPORT_SYMBOL_GPL(nas_entry_name_get);
