// The tables a database file holds for the server itself: the registry of
// databases and views, the product serial number, the version row, the
// key/value table, the schema tables of upgraded tables, and SQLite's own
// tables. A client request never writes, creates, drops or scans them; only
// the server's own commands reach them, and the server's own row writes (the
// metadata records an import writes through consensus). (The registry of virtual databases,
// vir_db_record, is written by the virtual-database manager's own set
// requests, so it is not listed: the manager refuses every other sender's
// request on its metadata database.)
#ifndef VORN_SERVER_PROTO_SERVER_TABLES_H
#define VORN_SERVER_PROTO_SERVER_TABLES_H

#include "platform/types.h"
#include "server/proto/seri_id.h"

// True for the name of a server table or of any "sqlite_" table, compared
// without regard to ASCII case as SQLite compares table names; false for
// NULL.
bool isServerTableName(const char *name);

// Who may write the server's tables by request: this node's own server, as
// the message head names it (node and sid are set by the transport, the
// module by the sender). Another node's server or a client never passes, nor
// does a message that cannot be read.
bool isFromOwnServer(void *msg);
bool isOwnServerHead(u16 srcNode, u16 srcSid, u16 srcModule, u16 localNode);
// The same fact as a decided request carries it to every copy: its serial
// id names a server. Admission takes a serial id only from the sender it
// names and a server table only from this node's server, so a copy applies
// what its master admitted.
bool isServerSeriId(const VornSeriId &id);

#endif
