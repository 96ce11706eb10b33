/* The asynchronous-work services for logic tests: the stand-in's own code. */
#include "kernel_patches/outside/kservices/kservices_ctx_impl.h"
