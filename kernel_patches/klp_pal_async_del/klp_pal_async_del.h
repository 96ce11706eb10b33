/* What klp_pal_async_del exports to the patches loaded after it. */
#ifndef KLP_PAL_ASYNC_DEL_H
#define KLP_PAL_ASYNC_DEL_H

#include "kernel_patches/env/kp_env.h"

#ifdef __cplusplus
extern "C" {
#endif

u8 getAdelOptiSwitch(void);
void setAdelOptiSwitch(u8 on);
void updateAdelOptiCfg(void);
extern u64 g_adelOptiCfgCnt;

#ifdef __cplusplus
}
#endif

#endif
