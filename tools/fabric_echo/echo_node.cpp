/*
 * Answers incoming requests by copying their payload back, and sends requests of its own whose
 * acknowledgements are printed and counted. Incoming messages reach echoHandler, which drops,
 * forwards or echoes them by opcode; sendTarget sends a request and onAck receives its outcome.
 * The drop rules and the counters sit in one process-wide state behind a mutex, shared by the
 * messaging callbacks and the callers of ackCounts and waitAcks. serveModules has to run before
 * requests can be answered. A message buffer is either freed or handed on along each path of the
 * handler, so a new branch must do one of the two.
 */
#include "tools/fabric_echo/echo_node.h"

#include <getopt.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include "outside/nodefabric/nodefabric.h"

namespace fabricecho {

// The declaration in the header gives this constant external linkage. Without it a const at
// namespace scope would be private to this source.
const char kUsage[] =
    "usage: fabric_echo [options]\n"
    "A node of the cluster transport that answers requests with their own payload.\n"
    "  --config PATH          node configuration file (default: $VORN_NODE_CONF,\n"
    "                         else /etc/vorn-node.conf)\n"
    "  --sid N                listen as sid N (default: first free sid from 100)\n"
    "  --server               listen as the node's server sid (sid= of the configuration)\n"
    "  --module ID            serve module ID; repeatable (default 1035)\n"
    "  --drop-opcode OP       leave requests with opcode OP unanswered; repeatable\n"
    "  --send N:S:M:OP[:LEN]  send a request of LEN payload bytes (default 0) to module M\n"
    "                         of sid S on node N with opcode OP; repeatable\n"
    "  --text TEXT            payload of every request sent (its length replaces LEN)\n"
    "  --count K              send each request K times (default 1)\n"
    "  --timeout T            time-out of each request in seconds (default 8)\n"
    "  --serve                keep serving after the sends (the default without --send)\n"
    "  --stdin                while serving, read commands from standard input:\n"
    "                         \"send N:S:M:OP[:LEN]\", \"reload\", \"quit\"\n"
    "  --help                 this text\n"
    "Output: \"ready node N sid S\" once listening; per answer\n"
    "\"ack result R opcode OP from N:S len L\" (result 1 = time-out).\n"
    "A request with opcode 900 carries a target N:S:M:OP[:LEN] as text: the node sends\n"
    "that request and answers \"result R len L\" with the outcome.\n"
    "SIGHUP rereads the configuration and the fault rules; SIGTERM or SIGINT ends.\n"
    "Exit status: 0 when every request sent got result 0, 1 otherwise, 2 for usage errors.\n";

namespace {

// mu guards the drop set and both counters, and cv is signalled when acks grows. The counters are
// never reset, so a caller that wants the acknowledgements of one batch takes a reading first and
// compares against it.
struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::set<u64> drop;
    u64 acks = 0;
    u64 acksOk = 0;
};

State &state()
{
    // Allocated once and never deleted, so a callback that runs while the process is exiting still
    // finds a valid mutex.
    static State *s = new State();
    return *s;
}

// Accepts plain decimal digits and leaves out untouched on failure. The limit is checked before
// the cast, so maxValue has to fit in T: "70000" against 0xFFFF is refused instead of being cut to
// 4464 in a u16.
template <typename T>
bool number(std::string_view s, u64 maxValue, T &out)
{
    u64 v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    // from_chars reports overflow in ec and stops at the first character that is not a digit, so
    // "7x" is caught by comparing end. A minus sign is no digit for an unsigned value and fails
    // too.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > maxValue) {
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

void printAck(s32 result, void *ackMsg)
{
    RPM_INFO_S info{};
    // Without message details the line is still printed, with zeros for the opcode, address and
    // length.
    bool haveInfo = ackMsg != nullptr && getRpmInfo(ackMsg, &info) == 0;
    // An answer names who answered; a time-out names where the request went.
    bool answered = result == 0;
    printf("ack result %d opcode %llu %s %u:%u len %u\n", result,
           static_cast<unsigned long long>(haveInfo ? info.rpmOpCode : 0), answered ? "from" : "to",
           haveInfo ? (answered ? info.sNid : info.dNid) : 0, haveInfo ? (answered ? info.sSid : info.dSid) : 0,
           answered && haveInfo ? info.rpmLen : 0);
    // The payload has no terminating zero, so its length bounds both the check and the print.
    // Anything over 64 bytes or with a byte outside printable ASCII is left out.
    if (answered && haveInfo && info.rpmLen > 0 && info.rpmLen <= 64) {
        // Short answers (such as a forward's outcome) are shown when printable.
        const char *p = static_cast<const char *>(ackMsg);
        bool printable = true;
        for (u32 i = 0; i < info.rpmLen; ++i) {
            printable = printable && p[i] >= 0x20 && p[i] < 0x7f;
        }
        if (printable) {
            printf("  text %.*s\n", static_cast<int>(info.rpmLen), p);
        }
    }
    fflush(stdout);
}

void countAck(s32 result)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.acks++;
    s.acksOk += result == 0 ? 1 : 0;
    // Waiters look for different totals, so all of them are woken to check their own condition.
    s.cv.notify_all();
}

// The count comes last, so a thread released by waitAcks knows that the lines of the counted
// acknowledgements are already printed and their messages released.
void onAck(s32 result, void *ackMsg, void *)
{
    printAck(result, ackMsg);
    freeRemoteProcessMsg(ackMsg);
    countAck(result);
}

// The answer to a forward message reports how the forwarded request ended.
void onForwardAck(s32 result, void *ackMsg, void *context)
{
    RPM_INFO_S info{};
    // The length is taken before the message is freed on the next line. A failed request reports
    // length 0, and so does an answer without details.
    u32 len = result == 0 && getRpmInfo(ackMsg, &info) == 0 ? info.rpmLen : 0;
    freeRemoteProcessMsg(ackMsg);
    // The longest text, "result -2147483648 len 4294967295", has 33 characters, so it cannot be
    // truncated here and stays below the 64 bytes that printAck shows.
    char text[64];
    int n = snprintf(text, sizeof(text), "result %d len %u", result, len);
    void *reply = allocRemoteProcessMsg(static_cast<u32>(n));
    // Without a buffer for the reply the original request is released unanswered.
    if (reply == nullptr) {
        freeRemoteProcessMsg(context);
        return;
    }
    memcpy(reply, text, static_cast<size_t>(n));
    // The context is the forward message received earlier; replying to it closes the exchange that
    // forward left open. n excludes the terminating zero, so "result 0 len 3" travels as 14 bytes.
    replyAsycRpmACK(context, reply, static_cast<u32>(n));
}

void forward(void *msg, const RPM_INFO_S &info)
{
    // The payload is not zero-terminated, so the string is built with the length from the message
    // details.
    std::string text(static_cast<const char *>(msg), info.rpmLen);
    SendTarget target;
    if (parseTarget(text, target) != 0) {
        freeRemoteProcessMsg(msg);  // not a target: no answer
        return;
    }
    RPM_HEAD_INFO_S head{};
    // The module that received the forward message appears as the sender of the new request.
    head.sPid = info.dPid;
    head.dNid = target.nid;
    head.dSid = target.sid;
    head.dPid = target.module;
    head.opCode = target.opcode;
    head.msglen = target.length;
    head.msgTimeOut = RPM_DEFAULT_TIMEOUT;
    head.msgVersion = 1;
    void *out = allocRemoteProcessMsg(target.length);
    // msg travels as the context and must stay allocated until onForwardAck has replied to it, so
    // it is not freed here once the target has been parsed.
    ASYNC_RPM_CONTEXT_S ctx{&onForwardAck, msg};
    if (out == nullptr || sendRemoteProcessMsg(&head, out, &ctx) != 0) {
        // A request that could not be sent takes the same path as one that ended, so the asker
        // gets "result -1 len 0" instead of waiting for its time-out.
        onForwardAck(-1, nullptr, msg);
    }
}

void echoHandler(void *msg)
{
    RPM_INFO_S info{};
    if (getRpmInfo(msg, &info) != 0) {
        freeRemoteProcessMsg(msg);
        return;
    }
    {
        // The lock covers the look at the drop rules alone and is released before any forwarding
        // or replying.
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.drop.count(info.rpmOpCode) != 0) {
            // Freed without a reply, so the sender sees its request time out.
            freeRemoteProcessMsg(msg);
            return;
        }
    }
    // This comes after the drop rules, so dropping opcode 900 also turns forwarding off.
    if (info.rpmOpCode == kForwardOpcode) {
        forward(msg, info);
        return;
    }
    void *reply = allocRemoteProcessMsg(info.rpmLen);
    if (reply == nullptr) {
        freeRemoteProcessMsg(msg);
        return;
    }
    // The reply is a separate buffer because msg is still needed to address the answer.
    memcpy(reply, msg, info.rpmLen);
    replyAsycRpmACK(msg, reply, info.rpmLen);
}

}  // namespace

// Splits at the colons and checks each part against its own range. For "1:2:1035:5:100" that gives
// node 1, sid 2, module 1035, opcode 5 and length 100; without the fifth part the length stays 0.
// The result is built in a local, so out is unchanged on failure.
int parseTarget(const std::string &text, SendTarget &out)
{
    std::vector<std::string> parts;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, ':')) {
        parts.push_back(part);
    }
    SendTarget t;
    if ((parts.size() != 4 && parts.size() != 5) || !number(parts[0], NODE_CONFIG_MAX_NODES - 1, t.nid) ||
        !number(parts[1], NODE_CONFIG_MAX_SID - 1, t.sid) || !number(parts[2], 0xFFFF, t.module) ||
        !number(parts[3], ~0ull, t.opcode) || (parts.size() == 5 && !number(parts[4], RPM_MAX_MSG_LEN, t.length))) {
        return -1;
    }
    out = t;
    return 0;
}

// Collects into a fresh EchoOptions and copies it out at the end. A failed parse therefore leaves
// out as it was, and a second parse into the same object keeps nothing of the first.
int parseEchoOptions(int argc, char **argv, EchoOptions &out, std::string &error)
{
    // The values start at 1 and follow the order of longOptions, because the error text below
    // finds the name at c - 1. COUNT is 7, so "--count 0" reads entry 6, "count". A new option has
    // to be added at the same position in both lists.
    enum { CONFIG = 1, SID, SERVER, MODULE, DROP, SEND, COUNT, TIMEOUT, SERVE, STDIN, HELP, TEXT };
    static const option longOptions[] = {
        {"config", required_argument, nullptr, CONFIG}, {"sid", required_argument, nullptr, SID},
        {"server", no_argument, nullptr, SERVER},       {"module", required_argument, nullptr, MODULE},
        {"drop-opcode", required_argument, nullptr, DROP}, {"send", required_argument, nullptr, SEND},
        {"count", required_argument, nullptr, COUNT},   {"timeout", required_argument, nullptr, TIMEOUT},
        {"serve", no_argument, nullptr, SERVE},         {"stdin", no_argument, nullptr, STDIN},
        {"help", no_argument, nullptr, HELP},           {"text", required_argument, nullptr, TEXT},
        {nullptr, 0, nullptr, 0},
    };
    EchoOptions o;
    // getopt_long keeps its position in globals, so it is set back for callers that parse more
    // than once in a process. With opterr at 0 it prints nothing itself and the message goes to
    // the caller through error.
    optind = 1;
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        std::string arg = optarg != nullptr ? optarg : "";
        bool ok = true;
        switch (c) {
            case CONFIG: o.configPath = arg; ok = !arg.empty(); break;
            case SID: ok = number(arg, NODE_CONFIG_MAX_SID - 1, o.sid); break;
            case SERVER: o.serverSid = true; break;
            case MODULE: {
                u16 m = 0;
                ok = number(arg, 0xFFFF, m);
                // A value that failed to parse is added too, but that does no harm: o is discarded
                // when ok is false.
                o.modules.push_back(m);
                break;
            }
            case DROP: {
                u64 op = 0;
                ok = number(arg, ~0ull, op);
                o.dropOpcodes.insert(op);
                break;
            }
            case SEND: {
                SendTarget t;
                ok = parseTarget(arg, t) == 0;
                o.sends.push_back(t);
                break;
            }
            case COUNT: ok = number(arg, 1000000, o.count) && o.count > 0; break;
            case TIMEOUT: ok = number(arg, 86400, o.timeout) && o.timeout > 0; break;
            case SERVE: o.serve = true; break;
            case STDIN: o.readStdin = true; break;
            case HELP: o.help = true; break;
            case TEXT: o.haveText = true; o.text = arg; break;
            default:
                error = std::string("unknown option ") + (optind > 0 && optind <= argc ? argv[optind - 1] : "");
                return -1;
        }
        if (!ok) {
            error = std::string("bad value \"") + arg + "\" for --" + longOptions[c - 1].name;
            return -1;
        }
    }
    if (optind < argc) {
        error = std::string("unexpected argument ") + argv[optind];
        return -1;
    }
    // sid starts at -1, so 0 or more means that --sid was given.
    if (o.sid >= 0 && o.serverSid) {
        error = "--sid and --server exclude each other";
        return -1;
    }
    if (o.modules.empty()) {
        o.modules.push_back(1035);
    }
    // With nothing to send the program would have nothing to wait for, so it serves.
    if (o.sends.empty()) {
        o.serve = true;
    }
    out = o;
    return 0;
}

int serveModules(const EchoOptions &options)
{
    {
        State &s = state();
        std::lock_guard<std::mutex> lock(s.mu);
        // The drop rules are in place before the first handler is registered, so an early request
        // already meets them. They replace the previous set and apply to the whole process.
        s.drop = options.dropOpcodes;
    }
    for (u16 m : options.modules) {
        if (registerRPMHandleFuncByPID(m, &echoHandler) != 0) {
            return -1;
        }
    }
    return 0;
}

// Returns 0 when the request was accepted for sending, which is when the caller may count on an
// acknowledgement. The outcome itself arrives later in onAck.
int sendTarget(const SendTarget &target, u32 timeout, const std::string *text)
{
    u32 length = text != nullptr ? static_cast<u32>(text->size()) : target.length;
    RPM_HEAD_INFO_S head{};
    head.sPid = 1036;
    head.dNid = target.nid;
    head.dSid = target.sid;
    head.dPid = target.module;
    head.opCode = target.opcode;
    head.msglen = length;
    head.msgTimeOut = timeout;
    head.msgVersion = 1;
    void *msg = allocRemoteProcessMsg(length);
    if (msg == nullptr) {
        return -1;
    }
    u8 *p = static_cast<u8 *>(msg);
    for (u32 i = 0; i < length; ++i) {
        // Without a text the bytes count up and wrap after 255, so byte 256 is 0 again.
        p[i] = text != nullptr ? static_cast<u8>((*text)[i]) : static_cast<u8>(i);
    }
    ASYNC_RPM_CONTEXT_S ctx{&onAck, nullptr};
    return sendRemoteProcessMsg(&head, msg, &ctx);
}

void ackCounts(u64 &total, u64 &ok)
{
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    total = s.acks;
    ok = s.acksOk;
}

bool waitAcks(u64 total, u32 ms)
{
    State &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    // The condition is tested before sleeping, so a total already reached, or a total of 0,
    // returns at once. It counts from the start of the process, not from this call.
    return s.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return s.acks >= total; });
}

}  // namespace fabricecho
