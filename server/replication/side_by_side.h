// The side-by-side runner lives with storage, whose stop closes databases
// with it; the start-up copies of this folder use the same one.
#ifndef VORN_SERVER_REPLICATION_SIDE_BY_SIDE_H
#define VORN_SERVER_REPLICATION_SIDE_BY_SIDE_H

#include "server/storage/side_by_side.h"

#endif
