#include "tools/vornc/vornc_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace vornc {
namespace {

using Clock = LivenessWatch::Clock;
using std::chrono::milliseconds;

// Status answers of a master at times after the start (ms; state -1: the
// probe got no answer), and whether it counts as lost at a time.
TEST(VorncWatch, AMasterIsLostOnlyAfterNoServingAnswerForTheWholeWait)
{
    struct Heard {
        int ms;
        int state;
    };
    struct Case {
        const char *what;
        std::vector<Heard> heard;
        int atMs;
        bool lost;
        const char *why;  // part of why(), when lost
    };
    const Case cases[] = {
        {"silent from the start, not yet 5 s", {{1000, -1}, {2000, -1}}, 4900, false, ""},
        {"silent from the start for 5 s", {{1000, -1}, {3000, -1}}, 5000, true, "answered no status request for 5 s"},
        {"serving, then silent", {{1000, 3}, {2000, 3}, {3000, -1}}, 6900, false, ""},
        {"serving, then silent for 5 s", {{1000, 3}, {2000, 3}, {3000, -1}}, 7000, true, "no status request"},
        {"serving in upgrade", {{4000, 6}}, 8000, false, ""},
        {"answers that it no longer serves", {{1000, 4}, {3000, 4}, {5000, 4}}, 5000, true,
         "it answers state 4"},
        {"configuring again, then serving", {{1000, 5}, {4500, 3}}, 9000, false, ""},
    };
    const Clock::time_point start = Clock::now();
    for (const Case &c : cases) {
        LivenessWatch w(kMasterLostAfter, start);
        for (const Heard &h : c.heard) {
            w.heard(start + milliseconds(h.ms), h.state);
        }
        const Clock::time_point at = start + milliseconds(c.atMs);
        EXPECT_EQ(w.lost(at), c.lost) << c.what;
        if (c.lost) {
            EXPECT_NE(w.why(at).find(c.why), std::string::npos) << c.what << ": " << w.why(at);
        }
    }
}

}  // namespace
}  // namespace vornc
