/*
 * The one include of every patch source, stand-in and service: the kernel's own
 * headers in a kernel build, their user-space equivalents in a logic test.
 */
#ifndef KP_ENV_H
#define KP_ENV_H

#ifdef __KERNEL__
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/spinlock.h>
#include <linux/jiffies.h>
#include <linux/slab.h>
#include <linux/list.h>
#include <linux/atomic.h>
#include <linux/string.h>
#include <linux/bitops.h>
#else
#include "kernel_patches/env/kp_user.h"
#endif

#endif
