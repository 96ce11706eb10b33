// A long request to the master (an export, an import): its answer waited for
// up to the command's time-out while the master is asked every second
// whether it still serves. A master killed or cut off leaves its requests
// unanswered until their time-out, and nothing else tells the client; the
// status answers (or their absence) do, so the client answers soon after the
// loss instead of at the end of a time-out of many minutes.
#ifndef VORN_TOOLS_VORNC_VORNC_WATCH_H
#define VORN_TOOLS_VORNC_VORNC_WATCH_H

#include <chrono>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tools/vornc/vornc_client.h"

namespace vornc {

// Whether a master still serves, from its status answers: lost once no
// answer of a serving state has come for lostAfter (from the start).
class LivenessWatch {
public:
    using Clock = std::chrono::steady_clock;
    LivenessWatch(Clock::duration lostAfter, Clock::time_point start);
    // A status probe's outcome at now: the state answered, or -1 for none.
    void heard(Clock::time_point now, int state);
    bool lost(Clock::time_point now) const;
    // Why it counts as lost, in words ("it answered no status request for 5 s").
    std::string why(Clock::time_point now) const;

private:
    Clock::duration lostAfter_;
    Clock::time_point lastServing_;
    int lastState_ = -1;  // the last state answered, -1 while none was
};

enum class WatchEnd {
    ANSWERED,     // the reply came
    TIMED_OUT,    // no reply within the wait, the master serving
    MASTER_LOST,  // the master stopped serving before it answered
    NOT_SENT,     // the request could not be sent
};

struct Watched {
    WatchEnd end = WatchEnd::NOT_SENT;
    Reply reply;
    std::string why;  // MASTER_LOST: how the loss showed
};

// Sends body to node and waits at most waitSec for the answer, asking the
// node's status every second meanwhile.
Watched callWatchingMaster(u16 node, u64 opcode, const std::vector<u8> &body, u32 waitSec);

// How long a master may go without a serving status answer before a
// watched request gives it up.
constexpr std::chrono::seconds kMasterLostAfter{5};

}  // namespace vornc

#endif
