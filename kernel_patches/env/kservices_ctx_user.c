/* The asynchronous-work and mirror-path services for logic tests: the
 * stand-in's own code. */
#include "kernel_patches/outside/kservices/kservices_ctx_impl.h"
#include "kernel_patches/outside/kservices/kservices_xrb_impl.h"
