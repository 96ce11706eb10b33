// The master's push of its own copy of a database to a node that joins a
// serving cluster too far behind: a consistent export, put beside the node's
// copy under a hidden name of its own, and moved into place by the node
// itself when it hears of the push, so a half-sent file never replaces a
// whole one.
#ifndef VORN_SERVER_REPLICATION_SNAPSHOT_PUSH_H
#define VORN_SERVER_REPLICATION_SNAPSHOT_PUSH_H

#include "platform/types.h"

// A directory of its own: a client's export runs beside a push (the push
// stays on replication's worker, so a starting node is answered during a
// long export) and removes its own working directories whole.
constexpr const char *VORN_EXPORT_DIR = "/ORX/zozove_data/vorn_snapshot_push";
constexpr const char *VORN_EXPORT_DIR_FALLBACK = "/ORX/vorn/store/vorn_snapshot_push";
// A pushed copy waits in the database's own directory (which the node has
// already, so the transfer makes none) under this prefix and the database's
// name: hidden, and not a file that begins with the database's name.
constexpr const char *VORN_PUSH_PREFIX = ".vorn_push.";

// Tests put the export directories in a temporary directory; null restores
// the system's.
void setVornExportDirs(const char *first, const char *fallback);

// Master: 0 when the export waits beside the node's copy, else -1.
s32 syncSnapshotToOtherNode(u32 media, const char *name, u16 node);
// Node: moves a pushed copy waiting beside its copy into place (a rename).
// 0 when one was installed or none waits, -1 when it could not be installed.
s32 installPushedDbFile(u32 media, const char *name);

#endif
