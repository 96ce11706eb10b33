// The subscriber's side of publication: what a publication holds (the applied
// write as it was proposed, then the publication record naming database,
// table and version), the decision on each one (shown once, in version
// order), the answer the server gets, and the journal from which a restarted
// subscriber resumes.
//
// A publication the subscriber already holds is answered with its own
// version (a gap answer), which moves the server's position forward to it; a
// publication whose acknowledged version is above what the subscriber holds
// (it lost what it had acknowledged) is answered the same way, and the server
// sends again from the version after it. Nothing is shown twice and nothing
// is skipped.
#ifndef VORN_TOOLS_VORNC_VORNC_SUBSCRIBE_H
#define VORN_TOOLS_VORNC_VORNC_SUBSCRIBE_H

#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "platform/types.h"

namespace vornc {

constexpr u64 VORNC_PUBLICATION_OPCODE = 16;
constexpr u64 VORNC_VERSION_SYNC_OPCODE = 69;
constexpr u64 VORNC_PUB_INVALID_OPCODE = 84;
constexpr u64 VORNC_PUB_INFO_RECORD = 8;
constexpr u64 VORNC_GAP_ANSWER_RECORD = 68;

// One operation of the published write on the subscribed table.
struct Change {
    u64 opcode = 0;  // 42 insert, 43 update, 44 delete, 89 create table, 90 delete table
    std::string table;
    std::string key;
    std::string column;
    std::string value;
};

struct Publication {
    s32 dbId = 0;
    std::string table;     // the subscribed table
    u64 ackedVersion = 0;  // what the server holds as acknowledged by us
    u64 version = 0;       // the version published
    std::vector<Change> changes;  // the write's operations on the subscribed table
};

// Decodes a publication body; 0, or -1 when it is not one.
s32 decodePublication(const void *body, u32 length, Publication *out);
// "insert KEY COLUMN=VALUE" and the like.
std::string describeChange(const Change &change);
// The lines shown for a publication: "VERSION TABLE CHANGE", one per change.
std::string describePublication(const Publication &p);

// What one subscription holds: the last version shown. Not thread-safe.
class SubscriptionState {
public:
    explicit SubscriptionState(u64 have = 0) : have_(have) {}
    // True when the publication is new and is to be shown; the held version
    // moves to it. False for one already held or one the server believes
    // acknowledged beyond what is held.
    bool take(const Publication &p);
    u64 have() const { return have_; }

private:
    u64 have_;
};

// The answer to a publication after take(): a normal acknowledgement when it
// was taken, else a gap answer naming the version held. Null on failure.
ARCHIVE_OBJ_S *publicationAnswer(const Publication &p, bool taken, u64 have);

// The subscription records of requests 9 (register), 14 (cancel) and 11
// (re-subscribe with the versions held and the session epoch). dbName empty:
// the database id stands.
ARCHIVE_OBJ_S *buildSubscriptionRequest(u64 opcode, s32 dbId, const std::string &dbName, const std::string &table,
                                        u64 version, u64 sessionEpoch);

// The journal: a first line "# subscription DBID TABLE VERSION", then the
// lines shown, each starting with its version. A restarted subscriber reads
// the database id and the last version from it. 0, or -1 when the file is
// missing or names another table.
s32 readJournal(const std::string &path, const std::string &table, s32 *dbId, u64 *have);
std::string journalHeader(s32 dbId, const std::string &table, u64 version);

}  // namespace vornc

#endif
