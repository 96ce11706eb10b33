#include "tools/vornc/vornc_follow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "outside/nodefabric/archive.h"
#include "server/proto/arch_ack.h"
#include "server/proto/vorn_msg_code.h"

namespace vornc {
namespace {

// An answer as the server gives it: an error answer with its code, or a
// plain acknowledgement.
Outcome answered(s32 code)
{
    Outcome o;
    o.result = 0;
    o.reply.opcode = code == 0 ? VORN_OP_SET : VORN_OP_ERROR;
    ARCHIVE_OBJ_S *a = createAckArchive(code, code == 0 ? VORN_OP_SET : VORN_OP_ERROR);
    u32 len = 0;
    EXPECT_EQ(getArchiveObjLen(a, &len), 0);
    o.reply.payload.resize(len);
    EXPECT_EQ(serArchiveObj(a, o.reply.payload.data(), len), 0);
    freeArchiveObj(a);
    return o;
}

Outcome unanswered(s32 result)
{
    Outcome o;
    o.result = result;
    return o;
}

// A stream on node 0 and the outcomes of its requests, in order: which node
// each next request goes to, and how many searches that took. The search
// finds node 2 (or none).
TEST(VorncFollow, OneLossOfTheNodeInUseCostsOneSearchAndLaterOutcomesOfItNone)
{
    struct Step {
        const char *what;
        u16 from;  // the node the outcome came from
        Outcome outcome;
        int next;  // where the next request goes
        unsigned searches;
    };
    struct Case {
        const char *name;
        bool follows;
        int found;  // what a search finds
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"a timed-out request, then more of the same loss",
         true,
         2,
         {{"answered ok", 0, answered(0), 0, 0},
          {"no answer", 0, unanswered(VORNC_TIMEOUT), 2, 1},
          {"no answer of the old master after the switch", 0, unanswered(VORNC_TIMEOUT), 2, 1},
          {"answered by the new master", 2, answered(0), 2, 1}}},
        {"answered not master", true, 2, {{"not master", 0, answered(VORN_ERR_NOT_MASTER), 2, 1}}},
        {"not sent", true, 2, {{"send refused", 0, unanswered(VORNC_ERROR), 2, 1}}},
        {"refusals that say nothing of the master", true, 2,
         {{"busy", 0, answered(VORN_ERR_DB_BUSY), 0, 0},
          {"in process", 0, answered(VORN_ERR_IN_PROCESS), 0, 0},
          {"key exists", 0, answered(VORN_ERR_KEY_EXIST), 0, 0}}},
        {"--node given: the node is kept", false, 2, {{"no answer", 0, unanswered(VORNC_TIMEOUT), 0, 0}}},
        {"no master serves: given up, not searched again", true, -1,
         {{"no answer", 0, unanswered(VORNC_TIMEOUT), -1, 1}, {"and another", 0, unanswered(VORNC_TIMEOUT), -1, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MasterFollower f(0, c.follows, [&] { return c.found; });
        EXPECT_EQ(f.target(), 0);
        for (const Step &s : c.steps) {
            SCOPED_TRACE(s.what);
            f.outcome(s.from, s.outcome);
            EXPECT_EQ(f.target(), s.next);
            EXPECT_EQ(f.target(), s.next) << "asked twice";
            EXPECT_EQ(f.searches(), s.searches);
        }
    }
}

// Which outcomes send a request again to the master found: only those
// certainly not applied, and only while the stream follows a master.
TEST(VorncFollow, OnlyARequestCertainlyNotAppliedIsSentAgain)
{
    MasterFollower follows(0, true, [] { return 1; });
    MasterFollower fixed(0, false, [] { return 1; });
    MasterFollower none(0, true, [] { return -1; });
    none.outcome(0, unanswered(VORNC_TIMEOUT));
    EXPECT_EQ(none.target(), -1);
    struct Case {
        const char *what;
        Outcome o;
        bool again;
    } cases[] = {
        {"not master", answered(VORN_ERR_NOT_MASTER), true},
        {"not working", answered(VORN_ERR_NOT_WORKING), true},
        {"not sent", unanswered(VORNC_ERROR), true},
        {"no answer: it may have been applied", unanswered(VORNC_TIMEOUT), false},
        {"ok", answered(0), false},
        {"key exists", answered(VORN_ERR_KEY_EXIST), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(follows.again(c.o), c.again) << c.what;
        EXPECT_FALSE(fixed.again(c.o)) << c.what << " (--node)";
        EXPECT_FALSE(none.again(c.o)) << c.what << " (no master)";
    }
}

}  // namespace
}  // namespace vornc
