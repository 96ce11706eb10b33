#include "server/core/serv_ext_ops.h"

VornServExtOps g_vornServExtOps = {};
