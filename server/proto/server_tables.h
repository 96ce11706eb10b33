// The tables a database file holds for the server itself: the registry of
// databases and views, the product serial number, the version row, the
// key/value table, the schema tables of upgraded tables, and SQLite's own
// tables. A client request never writes, creates, drops or scans them; only
// the server's own commands reach them. (The registry of virtual databases,
// vir_db_record, is written by the virtual-database manager's own set
// requests, so it is not listed: the manager refuses every other sender's
// request on its metadata database.)
#ifndef VORN_SERVER_PROTO_SERVER_TABLES_H
#define VORN_SERVER_PROTO_SERVER_TABLES_H

// True for the name of a server table or of any "sqlite_" table, compared
// without regard to ASCII case as SQLite compares table names; false for
// NULL.
bool isServerTableName(const char *name);

#endif
