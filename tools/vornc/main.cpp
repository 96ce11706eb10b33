// vornc: a command-line client of the server. It sends one request (or a
// short session exchange) to the server of a node and prints the answer.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/core/vorn_msg_code.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_options.h"

using vornc::Client;

namespace {

constexpr int EXIT_ANSWERED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_NO_ANSWER = 2;

const char *kUsage =
    "usage: vornc [--node N] [--timeout SEC] [--sid SID] COMMAND\n"
    "  status                   server state (answered by every node)\n"
    "  ping                     active ping\n"
    "  log-status               whether every database's versions agree\n"
    "  schema-version           service schema version and server time\n"
    "  raw OPCODE               a request of one empty record; prints the answer\n"
    "  session join [--cli-epoch E]\n"
    "  session keep --epoch E [--cli-epoch E] [--no-check]\n"
    "  session run --seconds N [--interval S] [--cli-epoch E]\n"
    "                           join, then a checked keep-alive every S seconds\n"
    "  session silence --wait S [--cli-epoch E]\n"
    "                           join, stay silent S seconds, then keep-alive\n"
    "exit status: 0 answered, 2 no answer, 1 failure\n";

struct Options {
    u16 node = 0;
    u32 timeout = 8;
    int sid = -1;
    std::vector<std::string> args;
};

// The value of "--name V" in args (removed from them); a value that is no
// number or does not fit [min, max] ends the program with a clear error.
bool takeOption(std::vector<std::string> &args, const char *name, unsigned long long min, unsigned long long max,
                unsigned long long *out)
{
    switch (vornc::takeNumberOption(args, name, min, max, out)) {
        case vornc::OptionResult::TAKEN: return true;
        case vornc::OptionResult::ABSENT: return false;
        case vornc::OptionResult::BAD: break;
    }
    fprintf(stderr, "vornc: %s needs a number from %llu to %llu\n", name, min, max);
    exit(EXIT_FAILED);
}

bool takeFlag(std::vector<std::string> &args, const char *name)
{
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == name) {
            args.erase(args.begin() + (long)i);
            return true;
        }
    }
    return false;
}

int report(s32 ret)
{
    if (ret == vornc::VORNC_TIMEOUT) {
        printf("no answer\n");
        return EXIT_NO_ANSWER;
    }
    if (ret != 0) {
        printf("failed\n");
        return EXIT_FAILED;
    }
    return EXIT_ANSWERED;
}

int cmdRaw(const Options &o, u64 opcode)
{
    vornc::Reply r;
    s32 ret = Client::callQuery(o.node, opcode, o.timeout, &r);
    if (ret != 0) {
        return report(ret);
    }
    vornc::AckInfo ack;
    if (Client::decodeAck(r, &ack) != 0) {
        printf("answer opcode %llu, %zu bytes\n", (unsigned long long)r.opcode, r.payload.size());
        return EXIT_ANSWERED;
    }
    printf("answer opcode %llu record %llu", (unsigned long long)r.opcode, (unsigned long long)ack.recordOpcode);
    if (ack.hasCode) {
        printf(" result %d", ack.code);
    }
    printf("\n");
    return EXIT_ANSWERED;
}

int printSession(s32 ret, const VornSessionAck &ack, const char *what)
{
    if (ret != 0) {
        printf("%s: ", what);
        return report(ret);
    }
    printf("%s: %s epoch %llu\n", what, vornc::sessionStatusName(ack.status), (unsigned long long)ack.sessionEpoch);
    fflush(stdout);
    return EXIT_ANSWERED;
}

int cmdSession(const Options &o, std::vector<std::string> args)
{
    if (args.empty()) {
        fputs(kUsage, stderr);
        return EXIT_FAILED;
    }
    std::string sub = args[0];
    args.erase(args.begin());
    unsigned long long cliEpoch = (unsigned long long)(getpid() & 0x7FFF) + 1;
    takeOption(args, "--cli-epoch", 0, 0xFFFF, &cliEpoch);
    VornSessionAck ack{};
    if (sub == "join") {
        VornSessionMsg m{(u16)cliEpoch, 0, VORN_SESSION_JOIN, 0};
        return printSession(Client::session(o.node, m, o.timeout, &ack), ack, "join");
    }
    if (sub == "keep") {
        unsigned long long epoch = 0;
        if (!takeOption(args, "--epoch", 0, ULLONG_MAX, &epoch)) {
            fprintf(stderr, "vornc: session keep needs --epoch\n");
            return EXIT_FAILED;
        }
        u16 flag = takeFlag(args, "--no-check") ? 0 : 1;
        VornSessionMsg m{(u16)cliEpoch, flag, VORN_SESSION_KEEP, epoch};
        return printSession(Client::session(o.node, m, o.timeout, &ack), ack, "keep");
    }
    // The options of run and silence are checked before the server is asked.
    unsigned long long seconds = 10;
    unsigned long long interval = 1;
    unsigned long long wait = 7;
    if (sub == "run") {
        takeOption(args, "--seconds", 0, UINT_MAX, &seconds);
        // A zero interval would send keep-alives without pause, for ever.
        takeOption(args, "--interval", 1, UINT_MAX, &interval);
    } else if (sub == "silence") {
        takeOption(args, "--wait", 0, UINT_MAX, &wait);
    } else {
        fputs(kUsage, stderr);
        return EXIT_FAILED;
    }
    VornSessionMsg join{(u16)cliEpoch, 0, VORN_SESSION_JOIN, 0};
    int rc = printSession(Client::session(o.node, join, o.timeout, &ack), ack, "join");
    if (rc != EXIT_ANSWERED || ack.status != VORN_SESSION_JOINED) {
        return rc != EXIT_ANSWERED ? rc : EXIT_FAILED;
    }
    u64 epoch = ack.sessionEpoch;
    if (sub == "run") {
        for (unsigned long long waited = 0; waited < seconds; waited += interval) {
            sleep((unsigned)interval);
            VornSessionMsg keep{(u16)cliEpoch, 1, VORN_SESSION_KEEP, epoch};
            rc = printSession(Client::session(o.node, keep, o.timeout, &ack), ack, "keep");
            if (rc == EXIT_ANSWERED && ack.status == VORN_SESSION_RESET) {
                // Start over, as a client must after a reset.
                rc = printSession(Client::session(o.node, join, o.timeout, &ack), ack, "join");
                epoch = ack.sessionEpoch;
            }
        }
        return rc;
    }
    sleep((unsigned)wait);
    VornSessionMsg keep{(u16)cliEpoch, 0, VORN_SESSION_KEEP, epoch};
    return printSession(Client::session(o.node, keep, o.timeout, &ack), ack, "keep after silence");
}

int run(const Options &o)
{
    if (o.args.empty()) {
        fputs(kUsage, stderr);
        return EXIT_FAILED;
    }
    const std::string &cmd = o.args[0];
    if (cmd == "status") {
        u16 state = 0;
        s32 ret = Client::queryStatus(o.node, o.timeout, &state);
        if (ret == 0) {
            printf("state %u\n", (unsigned)state);
        }
        return report(ret);
    }
    if (cmd == "ping") {
        s32 state = -1;
        s32 ret = Client::activePing(o.node, o.timeout, &state);
        if (ret == 0) {
            printf("ping %d\n", state);
        }
        return report(ret);
    }
    if (cmd == "log-status") {
        s32 state = -1;
        s32 ret = Client::logStatus(o.node, o.timeout, &state);
        if (ret == 0) {
            printf("log status %d\n", state);
        }
        return report(ret);
    }
    if (cmd == "schema-version") {
        u32 version = 0;
        u64 time = 0;
        s32 ret = Client::schemaVersion(o.node, o.timeout, &version, &time);
        if (ret == 0) {
            printf("schema version %u time %llu\n", version, (unsigned long long)time);
        }
        return report(ret);
    }
    if (cmd == "raw") {
        unsigned long long opcode = 0;
        if (o.args.size() != 2 || !vornc::parseOptionNumber(o.args[1], &opcode)) {
            fputs(kUsage, stderr);
            return EXIT_FAILED;
        }
        return cmdRaw(o, opcode);
    }
    if (cmd == "session") {
        return cmdSession(o, std::vector<std::string>(o.args.begin() + 1, o.args.end()));
    }
    fputs(kUsage, stderr);
    return EXIT_FAILED;
}

}  // namespace

int main(int argc, char **argv)
{
    Options o;
    std::vector<std::string> args(argv + 1, argv + argc);
    unsigned long long v = 0;
    if (takeOption(args, "--node", 0, 0xFFFF, &v)) {
        o.node = (u16)v;
    }
    if (takeOption(args, "--timeout", 0, UINT_MAX, &v)) {
        o.timeout = (u32)v;
    }
    if (takeOption(args, "--sid", 0, 0xFFFF, &v)) {
        o.sid = (int)v;
    }
    if (takeFlag(args, "--help") || takeFlag(args, "-h")) {
        fputs(kUsage, stdout);
        return EXIT_ANSWERED;
    }
    o.args = args;
    std::string error;
    if (Client::start(o.sid, &error) != 0) {
        fprintf(stderr, "vornc: %s\n", error.c_str());
        return EXIT_FAILED;
    }
    int rc = run(o);
    Client::stop();
    return rc;
}
