// The cell type and size of a result column, from the object descriptions
// and then from the schema catalogue, for the result-archive codecs.
#ifndef VORN_SERVER_STORAGE_COLUMN_LOOKUP_H
#define VORN_SERVER_STORAGE_COLUMN_LOOKUP_H

#include "server/proto/arch_query_result.h"

// Storage's lookup, which the composition root installs into the
// result-archive codecs.
VornColumnLookup storageColumnLookup();

#endif
