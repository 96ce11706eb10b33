// The one install rule of the server's records of function pointers (the
// subsystem tables the core calls and the records subsystems offer each
// other): see server/proto/subsys_table.h, where it lives so that the codecs'
// own records follow it too.
#ifndef VORN_SERVER_CORE_SUBSYS_OPS_H
#define VORN_SERVER_CORE_SUBSYS_OPS_H

#include "server/proto/subsys_table.h"

#endif
