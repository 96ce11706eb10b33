// What the file set's manager shares among its own sources
// (paxos_db_manage*.cpp): the members' slots of an instance's record (names,
// file objects, moves and drops under the library mutex), the placement the
// set lives in, and the commit into a history file that both the commit path
// and the history files use. Nothing outside the manager includes it.
#ifndef VORN_BALLOT_PAXOS_DB_MANAGE_PARTS_H
#define VORN_BALLOT_PAXOS_DB_MANAGE_PARTS_H

#include <stdint.h>

#include <string>
#include <vector>

#include "ballot/store/paxos_db_adapter.h"
#include "ballot/store/paxos_dbname.h"

namespace paxos_db_manage {

// The prefix of the files at the set's placement, and the instance's cluster.
const char *placementPrefix(const PAXOS_DB_INSTANCE_INFO_S *db);
uint32_t clusterOf(const PAXOS_DB_INSTANCE_INFO_S *db);
// Member k's file name, and its file object (null for the SQLite log).
void setMemberName(PAXOS_DB_INSTANCE_INFO_S *db, int k, const std::string &name);
PXLG_FILE_S *fileOf(const PAXOS_DB_INSTANCE_INFO_S *db, int k);
uint64_t memberLastCommitted(const PAXOS_DB_INSTANCE_INFO_S *db, int k);
// The names of prefix's directory that filter finds and prefix owns.
bool listOwned(const char *prefix, paxos_dbname::Filter filter, std::string *dir, std::vector<std::string> *out);
// The set writes through its newest member's file object.
void setFileConn(PAXOS_DB_INSTANCE_INFO_S *db);
// Member from takes slot to (from is left empty).
void moveMember(PAXOS_DB_INSTANCE_INFO_S *db, int from, int to);
// Drops member k: its file object is released and, when asked, its file removed.
void dropMember(PAXOS_DB_INSTANCE_INFO_S *db, int k, bool removeFile);
// Whether the file holds only an accepted batch and no committed packet.
bool onlyPending(const PXLG_FILE_S *f);
// Writes into the history file below the current file, which takes its log
// file's name once the learnt batch reaching its end is written.
int32_t fileCommitHistory(PAXOS_DB_INSTANCE_INFO_S *db, TRANSACTION_S *t);

}  // namespace paxos_db_manage

#endif
