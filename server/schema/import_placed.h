// The copies this server placed for the master's running import or restore:
// the import sequence each database's copy went to. The master records the
// same sequence in the metadata database and then orders the restart; that
// record reaches this server's own metadata copy through consensus, and may
// do so after the order. A restart that read the record before it arrived
// would serve the previous file and keep the previous sequence, and the
// next copy would go to a directory the record never names.
#ifndef VORN_SERVER_SCHEMA_IMPORT_PLACED_H
#define VORN_SERVER_SCHEMA_IMPORT_PLACED_H

#include <functional>

#include "platform/types.h"

void notePlacedCopy(const char *name, u64 seq);
// The sequence of the copy placed for name and not yet served; false when none.
bool placedCopySeq(const char *name, u64 *seq);
void forgetPlacedCopy(const char *name);

// Loads the database's record into this server (read: 0 with the sequence
// the record names, or -1) until it names at least the placed sequence,
// pausing pollMs between reads for at most waitMs in all. 0; -1 when a read
// fails or the record still names an older sequence at the end.
s32 loadRecordOfPlacedCopy(const char *name, const std::function<s32(u64 *seq)> &read,
                           const std::function<void(u32 ms)> &pause, u32 pollMs, u32 waitMs);

#endif
