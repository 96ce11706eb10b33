/* The task, clock and pool-check services for logic tests: the stand-in's own
 * code. */
#include "kernel_patches/outside/kservices/kservices_task_impl.h"
