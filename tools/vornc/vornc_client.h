// The client library of the tests, benchmarks and the vornc program: requests
// to the server of a node over remote process messages, answers decoded, and
// the client session (join and keep-alive).
#ifndef VORN_TOOLS_VORNC_VORNC_CLIENT_H
#define VORN_TOOLS_VORNC_VORNC_CLIENT_H

#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "platform/types.h"
#include "server/proto/seri_id.h"
#include "server/proto/session_msg.h"

namespace vornc {

// Results of a call besides 0 (answered).
constexpr s32 VORNC_TIMEOUT = 1;
constexpr s32 VORNC_ERROR = -1;
// The server answered with an error; Client::lastRefusal() gives its code.
constexpr s32 VORNC_REFUSED = 2;

struct Reply {
    u64 opcode = 0;  // message opcode of the answer (47 for an error answer)
    std::vector<u8> payload;
};

// The first record of an archive answer with its item 1 when present.
struct AckInfo {
    u64 recordOpcode = 0;
    bool hasCode = false;
    s32 code = 0;
};

class Client {
public:
    // Starts this process's messaging (the node configuration of this node,
    // or VORN_NODE_CONF). sid < 0: the first free sid. 0 or -1 with error.
    static s32 start(int sid, std::string *error);
    static void stop();

    // Sends a request to the server of a node and waits for the answer:
    // 0 with the reply, VORNC_TIMEOUT when none came, VORNC_ERROR when the
    // send was refused.
    static s32 call(u16 node, u64 opcode, const void *body, u32 length, u32 timeoutSec, Reply *reply);
    // The same request without waiting: onAck is called once, as the
    // transport calls back (it owns the answer it is given). 0, or
    // VORNC_ERROR when the send was refused and onAck will not be called.
    static s32 send(u16 node, u64 opcode, const void *body, u32 length, u32 timeoutSec,
                    void (*onAck)(s32 result, void *ackMsg, void *context), void *context);
    // The answer an acknowledgement of send carries (its message freed here):
    // 0 with the reply, VORNC_TIMEOUT when none came.
    static s32 takeAnswer(s32 result, void *ackMsg, Reply *reply);
    // The bytes of an archive; 0 or VORNC_ERROR.
    static s32 encode(ARCHIVE_OBJ_S *archive, std::vector<u8> *bytes);
    static s32 callArchive(u16 node, u64 opcode, ARCHIVE_OBJ_S *archive, u32 timeoutSec, Reply *reply);
    // A request of one record without items (the management queries).
    static s32 callQuery(u16 node, u64 opcode, u32 timeoutSec, Reply *reply);

    static s32 decodeAck(const Reply &reply, AckInfo *ack);
    // The code of the last error answer a query or session call returned
    // VORNC_REFUSED for (-1 when it carried none).
    static s32 lastRefusal();
    static s32 queryStatus(u16 node, u32 timeoutSec, u16 *state);
    static s32 activePing(u16 node, u32 timeoutSec, s32 *state);
    static s32 logStatus(u16 node, u32 timeoutSec, s32 *state);
    static s32 schemaVersion(u16 node, u32 timeoutSec, u32 *version, u64 *time);

    // One session message; 0 with the answer, VORNC_TIMEOUT when none came.
    static s32 session(u16 node, const VornSessionMsg &msg, u32 timeoutSec, VornSessionAck *ack);

    // A new client serial id of this process (its node and sid, the time and
    // a counter no earlier process on that sid used): a write carries one, so
    // the server answers a repeated copy of it with the first copy's outcome.
    static void newSeriId(VornSeriId *id);
};

const char *sessionStatusName(u32 status);

}  // namespace vornc

#endif
