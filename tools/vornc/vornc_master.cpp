#include "tools/vornc/vornc_master.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "outside/nodefabric/archive.h"
#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/rpm.h"
#include "server/proto/arch_manage_reply.h"
#include "server/proto/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"

namespace vornc {
namespace {

// The serving states of a master: normal and upgrade.
constexpr u16 kNormalState = 3;
constexpr u16 kUpgradeState = 6;
// Longest wait of one round for a serving master's answer.
constexpr auto kRoundWait = std::chrono::milliseconds(1000);
// Pause between rounds while no node serves.
constexpr auto kRoundPause = std::chrono::milliseconds(200);

// What the probes of one search report to the waiting caller. Each probe
// holds a share, so a probe answered (or timed out) after the caller has
// gone still finds it. A serving master's answer that comes after its
// round's wait still ends the search in a later round.
struct Board {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<u32> pending;  // by round: its probes not yet ended
    std::vector<u16> answered;
    int master = -1;
    u16 state = 0;
};

// The state in a status answer, or -1 when it is no status answer.
int stateOf(const void *ackMsg)
{
    RPM_INFO_S info{};
    if (ackMsg == nullptr || getRpmInfo(const_cast<void *>(ackMsg), &info) != 0) {
        return -1;
    }
    ARCHIVE_OBJ_S *a = deserArchiveObj(ackMsg, info.rpmLen);
    if (a == nullptr) {
        return -1;
    }
    u64 opcode = 0;
    u16 state = 0;
    bool ok = IArchiveStartObjOper(a, &opcode) == 0 && opcode == VORN_OP_QUERY_STATUS &&
              IArchiveVornStatusDes(a, &state) == 0;
    freeArchiveObj(a);
    return ok ? state : -1;
}

// One node of a round asked; its answer (or its time-out) reported to the
// board, which the probe holds a share of, so a probe answered after the
// caller has gone still finds it.
bool sendProbe(const std::shared_ptr<Board> &board, size_t round, u16 node, u32 timeoutSec)
{
    {
        std::lock_guard<std::mutex> lock(board->mu);
        board->pending[round]++;
    }
    auto onState = [board, round, node](int state) {
        std::lock_guard<std::mutex> lock(board->mu);
        board->pending[round]--;
        if (state >= 0) {
            if (std::find(board->answered.begin(), board->answered.end(), node) == board->answered.end()) {
                board->answered.push_back(node);
            }
            if (servingState(static_cast<u16>(state)) && board->master < 0) {
                board->master = node;
                board->state = static_cast<u16>(state);
            }
        }
        board->cv.notify_all();
    };
    if (!askStatus(node, timeoutSec, onState)) {
        std::lock_guard<std::mutex> lock(board->mu);
        board->pending[round]--;
        return false;
    }
    return true;
}

std::string nodeList(const std::vector<u16> &nodes)
{
    std::string out;
    for (u16 n : nodes) {
        out += (out.empty() ? "" : ",") + std::to_string(n);
    }
    return out.empty() ? "none" : out;
}

// One round: every node of the map asked at once; waits until a serving
// master answers, every probe of the round has ended, or until the round's
// wait (at most wait) is over.
s32 askAll(const std::shared_ptr<Board> &board, u32 timeoutSec, std::chrono::milliseconds wait, MasterSearch *search)
{
    std::shared_ptr<const NodeConfig> cfg = currentNodeConfig();
    u32 map = nodeConfigOnlineMap(*cfg);
    size_t round = 0;
    {
        std::lock_guard<std::mutex> lock(board->mu);
        round = board->pending.size();
        board->pending.push_back(0);
    }
    search->asked.clear();
    for (u16 node = 0; node < NODE_CONFIG_MAX_NODES; node++) {
        NodeEndpoint ep;
        if (((map >> node) & 1u) == 0 || !nodeConfigEndpoint(*cfg, node, ep)) {
            continue;
        }
        search->asked.push_back(node);
        (void)sendProbe(board, round, node, timeoutSec);
    }
    if (search->asked.empty()) {
        return VORNC_ERROR;
    }
    search->rounds++;
    std::unique_lock<std::mutex> lock(board->mu);
    board->cv.wait_for(lock, wait, [&] { return board->master >= 0 || board->pending[round] == 0; });
    search->answered = board->answered;
    search->master = board->master;
    search->state = board->state;
    return search->master >= 0 ? 0 : VORNC_TIMEOUT;
}

}  // namespace

bool askStatus(u16 node, u32 timeoutSec, std::function<void(int state)> onState)
{
    ARCHIVE_OBJ_S *a = commonDesArchWithoutPara(VORN_OP_QUERY_STATUS);
    std::vector<u8> body;
    s32 encoded = Client::encode(a, &body);
    freeArchiveObj(a);
    if (encoded != 0) {
        return false;
    }
    auto *context = new std::function<void(int)>(std::move(onState));
    auto onAck = [](s32 result, void *ackMsg, void *ctx) {
        std::unique_ptr<std::function<void(int)>> call(static_cast<std::function<void(int)> *>(ctx));
        int state = result == 0 ? stateOf(ackMsg) : -1;
        freeRemoteProcessMsg(ackMsg);
        (*call)(state);
    };
    if (Client::send(node, VORN_OP_QUERY_STATUS, body.data(), (u32)body.size(), timeoutSec, onAck, context) != 0) {
        delete context;
        return false;
    }
    return true;
}

bool servingState(u16 state) { return state == kNormalState || state == kUpgradeState; }

s32 findMaster(u32 timeoutSec, MasterSearch *search)
{
    // While a master is being elected every node may answer as none, and a
    // master still being configured (state 5) answers as master but does not
    // serve yet: ask again until one serves or the time is spent, so a
    // request is neither given up nor sent where it goes unanswered.
    *search = MasterSearch{};
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
    auto board = std::make_shared<Board>();
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        s32 ret = askAll(board, timeoutSec, std::max(std::chrono::milliseconds(0), std::min(left, kRoundWait)), search);
        if (ret != VORNC_TIMEOUT || std::chrono::steady_clock::now() + kRoundPause >= end) {
            return ret;
        }
        std::this_thread::sleep_for(kRoundPause);
    }
}

std::string describeSearch(const MasterSearch &search)
{
    return "no node serves as master (asked " + nodeList(search.asked) + ", answered " +
           nodeList(search.answered) + "); --node N asks one node";
}

}  // namespace vornc
