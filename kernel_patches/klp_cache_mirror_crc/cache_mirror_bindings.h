/* The names of cache that cache_mirror_common.h uses; a patch including it
 * lists them in its KP_BINDINGS. */
#ifndef CACHE_MIRROR_BINDINGS_H
#define CACHE_MIRROR_BINDINGS_H

#define CACHE_MIRROR_COMMON_BINDINGS(X)                                              \
	X(g_stripeMirrorWriteWaitList)                                              \
	X(g_volumeMirrorWriteWaitList)                                              \
	X(g_stripeMirrorReadWaitList)                                               \
	X(g_volumeMirrorReadWaitList)                                               \
	X(g_cacheOtherMirrorWaitList)                                               \
	X(g_cacheMirrorRetryList)                                                   \
	X(g_cacheSysCtrlIntf)

#endif
