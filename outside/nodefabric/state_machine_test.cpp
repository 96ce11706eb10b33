/*
 * Checks event handling through the public functions, using one small table of worker states. Each
 * row of a case list gets a new machine, is put in its starting state and receives one event; the
 * result, the new state and the log of actions are then compared. The actions share a context
 * passed as the data argument, which both records their names and dictates their answers. Two
 * further tests cover lookup by id and invalid arguments. Machines are never given back, so the
 * tests share one growing registry and don't rely on particular ids.
 */
#include "outside/nodefabric/state_machine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A worker's life: idle (0), busy (1), paused (2), ended (3, no row).
enum : u32 { kIdle = 0, kBusy = 1, kPaused = 2, kEnded = 3 };
enum : u64 { kGo = 0, kPause = 1, kResume = 2, kStop = 3, kWork = 4, kBroken = 5, kGuarded = 6 };

// The data argument of every action: a log of what ran and what to answer.
struct Ctx {
    // Names in the order the actions ran; an empty log proves that no action was called.
    std::vector<std::string> ran;
    s32 answer = 0;
    s32 guard = 0;
};

// Every action answers with the context's value, so a case can make whichever action its event
// selects succeed or fail.
s32 act(void *d, const char *name) {
    auto *c = static_cast<Ctx *>(d);
    c->ran.push_back(name);
    return c->answer;
}
s32 onGo(void *d) { return act(d, "go"); }
s32 onPause(void *d) { return act(d, "pause"); }
s32 onResume(void *d) { return act(d, "resume"); }
s32 onStop(void *d) { return act(d, "stop"); }
s32 onWork(void *d) { return act(d, "work"); }
s32 onSecondWork(void *d) { return act(d, "second work"); }
// Leaves no entry in the log, so a case with a closed condition expects an empty one.
s32 guard(void *d) { return static_cast<Ctx *>(d)->guard; }

const STATE_MACHINE_RULE_S kIdleRules[] = {
    {kGo, nullptr, onGo, kBusy},
    {kStop, nullptr, onStop, kEnded},
};
// The two kWork rules differ in both action and next state, so picking the second would show up in
// the log and in the state.
const STATE_MACHINE_RULE_S kBusyRules[] = {
    {kPause, nullptr, onPause, kPaused},
    {kWork, nullptr, onWork, kBusy},
    {kWork, nullptr, onSecondWork, kIdle},  // never reached: the first rule wins
    {kStop, nullptr, onStop, kEnded},
    {kGuarded, guard, onWork, kPaused},
    {kBroken, nullptr, nullptr, kIdle},  // a move without action
};
const STATE_MACHINE_RULE_S kPausedRules[] = {
    {kResume, nullptr, onResume, kBusy},
    {kStop, nullptr, onStop, kEnded},
};
// The counts are written by hand and must match the rule arrays: a larger one would make
// eventTrigger read past the end. kEnded has no row on purpose, which makes it a final state.
const STATE_MACHINE_TRANS_S kTable[] = {
    {kIdle, 2, kIdleRules},
    {kBusy, 6, kBusyRules},
    {kPaused, 2, kPausedRules},
};

// The starting state, event and two answers are inputs; result, to and ran are what must come out.
struct Case {
    const char *what;
    u32 from;
    u64 event;
    s32 actionAnswer;
    s32 guardAnswer;
    s32 result;
    u32 to;
    std::vector<std::string> ran;
};

// In the failed start the action answers 7, so eventTrigger gives 7 and the state stays 0. In the
// move without action the answer 5 is never asked for, so the result is 0 and the state goes from
// 1 to 0.
const Case kCases[] = {
    {"start", kIdle, kGo, 0, 0, 0, kBusy, {"go"}},
    {"failed start keeps the state", kIdle, kGo, 7, 0, 7, kIdle, {"go"}},
    {"no rule in idle", kIdle, kPause, 0, 0, STATE_MACHINE_NO_RULE, kIdle, {}},
    {"pause", kBusy, kPause, 0, 0, 0, kPaused, {"pause"}},
    {"work stays busy, first rule wins", kBusy, kWork, 0, 0, 0, kBusy, {"work"}},
    {"pause twice", kPaused, kPause, 0, 0, STATE_MACHINE_NO_RULE, kPaused, {}},
    {"resume while busy", kBusy, kResume, 0, 0, STATE_MACHINE_NO_RULE, kBusy, {}},
    {"work while paused", kPaused, kWork, 0, 0, STATE_MACHINE_NO_RULE, kPaused, {}},
    {"failed resume", kPaused, kResume, -1, 0, -1, kPaused, {"resume"}},
    {"stop from paused", kPaused, kStop, 0, 0, 0, kEnded, {"stop"}},
    {"ended has no row", kEnded, kGo, 0, 0, STATE_MACHINE_NO_RULE, kEnded, {}},
    {"unknown event", kBusy, 99, 0, 0, STATE_MACHINE_NO_RULE, kBusy, {}},
    {"move without action", kBusy, kBroken, 5, 0, 0, kIdle, {}},
    {"open condition", kBusy, kGuarded, 0, 0, 0, kPaused, {"work"}},
    {"closed condition", kBusy, kGuarded, 0, 1, 0, kBusy, {}},
    {"state outside the table", 42, kGo, 0, 0, STATE_MACHINE_NO_RULE, 42, {}},
};

TEST(StateMachineTest, TransitionTable) {
    ASSERT_EQ(0, StateMachineInit());
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        u16 id = 0;
        ASSERT_EQ(0, newStateMachine(&id));
        STATE_MACHINE_S *m = getDedicateStateMachine(id);
        ASSERT_NE(nullptr, m);
        ASSERT_EQ(0u, getState(m)) << "a new machine starts in state 0";
        // Jumps straight to the starting state, so a case doesn't depend on other transitions
        // working.
        ASSERT_EQ(0, setState(m, c.from));
        Ctx ctx;
        ctx.answer = c.actionAnswer;
        ctx.guard = c.guardAnswer;
        EXPECT_EQ(c.result, eventTrigger(id, kTable, 3, m, c.event, &ctx));
        EXPECT_EQ(c.to, getState(m));
        EXPECT_EQ(c.ran, ctx.ran);
    }
}

TEST(StateMachineTest, MachinesAreIndependentAndFoundById) {
    u16 a = 0;
    u16 b = 0;
    ASSERT_EQ(0, newStateMachine(&a));
    ASSERT_EQ(0, newStateMachine(&b));
    ASSERT_NE(a, b);
    // The default answer 0 lets the action succeed, so machine a moves while b must stay idle.
    Ctx ctx;
    EXPECT_EQ(0, eventTrigger(a, kTable, 3, nullptr, kGo, &ctx)) << "the machine may be found by id alone";
    EXPECT_EQ(kBusy, getState(getDedicateStateMachine(a)));
    EXPECT_EQ(kIdle, getState(getDedicateStateMachine(b)));
}

TEST(StateMachineTest, InvalidArgumentsRunNoAction) {
    u16 a = 0;
    u16 b = 0;
    ASSERT_EQ(0, newStateMachine(&a));
    ASSERT_EQ(0, newStateMachine(&b));
    Ctx ctx;
    EXPECT_EQ(STATE_MACHINE_NO_RULE, eventTrigger(a, kTable, 3, getDedicateStateMachine(b), kGo, &ctx))
        << "a handle that is not the id's machine";
    EXPECT_EQ(STATE_MACHINE_NO_RULE, eventTrigger(a, nullptr, 3, nullptr, kGo, &ctx));
    EXPECT_EQ(STATE_MACHINE_NO_RULE, eventTrigger(a, kTable, 0, nullptr, kGo, &ctx)) << "no rows";
    // The highest id is within range but has no machine as long as this process has created fewer
    // than 4096.
    EXPECT_EQ(STATE_MACHINE_NO_RULE, eventTrigger(STATE_MACHINE_MAX_NUM - 1, kTable, 3, nullptr, kGo, &ctx));
    // The refused calls above share one context, so this single check covers them all.
    EXPECT_TRUE(ctx.ran.empty());
    EXPECT_EQ(kIdle, getState(getDedicateStateMachine(a)));
    EXPECT_EQ(-1, newStateMachine(nullptr));
    EXPECT_EQ(-1, setState(nullptr, 1));
    EXPECT_EQ(0u, getState(nullptr));
}

}  // namespace
