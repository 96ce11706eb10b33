// Loading the registry from the metadata database's rows: the first step of
// the manager's recover flows, and the row reader's hook that adds each row.
#ifndef VORN_SERVER_VIRTUAL_VIR_META_LOAD_H
#define VORN_SERVER_VIRTUAL_VIR_META_LOAD_H

#include "platform/types.h"

s32 startLoadVirMeta();

#endif
