#include "tools/vornc/vornc_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/proto/vorn_msg_code.h"

namespace vornc {
namespace {

// A server stand-in: it keeps every request sent to it unanswered until the
// test answers, and records the order of the sends.
struct FakeServer {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<std::pair<size_t, RequestWindow::Done>> waiting;
    std::vector<size_t> sent;
    size_t mostInFlight = 0;

    RequestWindow::Hooks hooks(std::vector<size_t> *said, std::vector<s32> *outcomes)
    {
        RequestWindow::Hooks h;
        h.start = [this](size_t index, RequestWindow::Done done) {
            std::lock_guard<std::mutex> lock(mu);
            waiting.emplace_back(index, std::move(done));
            sent.push_back(index);
            mostInFlight = std::max(mostInFlight, waiting.size());
            changed.notify_all();
            return true;
        };
        h.again = [](const Outcome &o) { return o.result == 0 && o.reply.opcode == VORN_OP_ERROR; };
        h.say = [said, outcomes](size_t index, const Outcome &o) {
            said->push_back(index);
            outcomes->push_back(o.result);
        };
        return h;
    }

    // Waits until n requests are unanswered, then answers the one of
    // position `which` among them (busy: an error answer).
    void answerWhen(size_t n, size_t which, bool busy = false)
    {
        std::unique_lock<std::mutex> lock(mu);
        changed.wait(lock, [&] { return waiting.size() >= n; });
        auto [index, done] = std::move(waiting[which]);
        waiting.erase(waiting.begin() + static_cast<long>(which));
        lock.unlock();
        Outcome o;
        o.result = 0;
        o.reply.opcode = busy ? VORN_OP_ERROR : VORN_OP_SET;
        done(std::move(o));
    }
};

// Eight requests of distinct keys through a window of four: four are sent
// before any answer, the answers come newest first, and each is said in the
// order the requests were given.
TEST(RequestWindow, KeepsWidthInFlightAndSaysInGivenOrder)
{
    FakeServer server;
    std::vector<size_t> said;
    std::vector<s32> outcomes;
    std::thread answers([&] {
        for (int round = 0; round < 2; round++) {
            for (size_t left = 4; left > 0; left--) {
                server.answerWhen(round == 0 && left == 4 ? 4 : left, left - 1);
            }
        }
    });
    {
        RequestWindow window(4, server.hooks(&said, &outcomes));
        for (int i = 0; i < 8; i++) {
            window.add({"t\x1fk" + std::to_string(i)});
        }
        window.finish();
    }
    answers.join();
    EXPECT_EQ(server.mostInFlight, 4u);
    EXPECT_EQ(said, (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(outcomes, std::vector<s32>(8, 0));
}

// Cases of order: a request touching the key of an earlier one is sent only
// after that one is answered (and, when answered busy, answered again); a
// busy answer sends the request again and it is said once, in its place; a
// request needing no send is said in its turn.
TEST(RequestWindow, SameKeyWaitsBusyIsSentAgainLocalIsSaidInTurn)
{
    struct Case {
        const char *what;
        std::vector<std::string> keys;       // one key per request ("": no send)
        size_t busyIndex;                    // answered busy once (99: none)
        std::vector<size_t> beforeAnswering; // sent before the first answer
        std::vector<size_t> sent;            // every send, in order
    };
    const Case cases[] = {
        {"same key waits", {"a", "b", "a"}, 99, {0, 1}, {0, 1, 2}},
        {"busy sent again", {"a", "b", "c"}, 0, {0, 1, 2}, {0, 1, 2, 0}},
        {"busy holds its key", {"a", "a", "c"}, 0, {0}, {0, 0, 1, 2}},
        {"local in turn", {"a", "", "c"}, 99, {0, 2}, {0, 2}},
    };
    for (const Case &c : cases) {
        FakeServer server;
        std::vector<size_t> said;
        std::vector<s32> outcomes;
        std::vector<size_t> before;
        std::thread answers([&] {
            {
                std::unique_lock<std::mutex> lock(server.mu);
                server.changed.wait(lock, [&] { return server.sent.size() >= c.beforeAnswering.size(); });
                before = server.sent;
            }
            for (size_t k = 0; k < c.sent.size(); k++) {
                std::unique_lock<std::mutex> lock(server.mu);
                server.changed.wait(lock, [&] { return !server.waiting.empty(); });
                size_t index = server.waiting.front().first;
                bool busy = index == c.busyIndex && std::count(server.sent.begin(), server.sent.end(), index) == 1;
                lock.unlock();
                server.answerWhen(1, 0, busy);
            }
        });
        {
            RequestWindow window(8, server.hooks(&said, &outcomes));
            for (const std::string &k : c.keys) {
                window.add(k.empty() ? std::vector<std::string>{} : std::vector<std::string>{k}, !k.empty());
            }
            window.finish();
        }
        answers.join();
        EXPECT_EQ(before, c.beforeAnswering) << c.what;
        EXPECT_EQ(server.sent, c.sent) << c.what;
        EXPECT_EQ(said, (std::vector<size_t>{0, 1, 2})) << c.what;
    }
}

}  // namespace
}  // namespace vornc
