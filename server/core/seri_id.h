// Moved to server/proto/seri_id.h with the other wire codecs; this header remains
// until the folders that include it by its old path have moved over.
#ifndef VORN_SERVER_CORE_SERI_ID_H
#define VORN_SERVER_CORE_SERI_ID_H

#include "server/core/seri_id_gen.h"

#endif
