// The databases the server keeps for itself and the types only it makes:
// the metadata database, the virtual databases' metadata database and the
// real databases that hold the virtual ones' tables. A client request may
// open them (an id alone changes nothing) but never creates, deletes,
// writes, reads or subscribes to them, nor creates a database of their
// types other than a virtual one; without them no database could be found,
// and every virtual database they hold would be lost.
#ifndef VORN_SERVER_VIRTUAL_VIR_OWN_DB_H
#define VORN_SERVER_VIRTUAL_VIR_OWN_DB_H

#include "platform/types.h"

// The prefix of every real database's name ("realdb_<type>_<n>").
#define VORN_VIR_REAL_DB_PREFIX "realdb_"

// A name the server keeps: one of its two metadata databases, a name of a
// real database's form, or a database listed as a real database.
bool isServerOwnDbName(const char *name);
// A database id the server keeps: the metadata database's, the virtual
// metadata database's, or a real database's.
bool isServerOwnDbId(s32 dbId);
// A type only the server makes databases of: the two metadata types, and a
// type whose tables hold virtual databases unless the create is of a
// virtual database.
bool isServerOwnDbType(const char *dbType, bool virtualCreate);

#endif
