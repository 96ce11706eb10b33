// vornc commands of the client session: join, keep-alive, and the two
// exchanges that exercise the session's time-out.
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_command.h"

namespace vornc {
namespace {

// Any answer gives EXIT_ANSWERED, whatever status it carries, a reset too. A caller that needs a
// joined session must look at ack.status as well.
int printSession(s32 ret, const VornSessionAck &ack, const char *what, const CommandArgs &a)
{
    if (ret != 0) {
        printf("%s: ", what);
        return reportCall(ret, a);
    }
    printf("%s: %s epoch %llu\n", what, sessionStatusName(ack.status), (unsigned long long)ack.sessionEpoch);
    // session run prints over a long time; the flush makes each line appear at once when the
    // output is a pipe or a file.
    fflush(stdout);
    return EXIT_ANSWERED;
}

int cmdSession(CommandArgs &a)
{
    std::vector<std::string> &args = a.args;
    const CommandArgs &o = a;
    if (args.empty()) {
        fprintf(stderr, "vornc: session needs join, keep, run or silence\n");
        return EXIT_FAILED;
    }
    std::string sub = args[0];
    args.erase(args.begin());
    // The mask and the added 1 keep the default between 1 and 32768, so it is never zero and fits
    // a u16. Process 40000 gives 40000 & 32767 = 7232, then 7233.
    unsigned long long cliEpoch = (unsigned long long)(getpid() & 0x7FFF) + 1;
    // The limit 0xFFFF keeps the later casts to u16 from cutting off bits.
    takeOption(args, "--cli-epoch", 0, 0xFFFF, &cliEpoch);
    VornSessionAck ack{};
    if (sub == "join") {
        VornSessionMsg m{(u16)cliEpoch, 0, VORN_SESSION_JOIN, 0};
        // ack is passed by reference, so printSession reads what the call stored in it, in
        // whichever order the arguments are evaluated.
        return printSession(Client::session(o.node(), m, o.timeout, &ack), ack, "join", o);
    }
    if (sub == "keep") {
        unsigned long long epoch = 0;
        if (!takeOption(args, "--epoch", 0, ULLONG_MAX, &epoch)) {
            fprintf(stderr, "vornc: session keep needs --epoch\n");
            return EXIT_FAILED;
        }
        u16 flag = takeFlag(args, "--no-check") ? 0 : 1;
        VornSessionMsg m{(u16)cliEpoch, flag, VORN_SESSION_KEEP, epoch};
        return printSession(Client::session(o.node(), m, o.timeout, &ack), ack, "keep", o);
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
        // UINT_MAX is the limit because sleep takes an unsigned; a larger value would be cut by
        // the cast.
        takeOption(args, "--wait", 0, UINT_MAX, &wait);
    } else {
        fprintf(stderr, "vornc: session needs join, keep, run or silence\n");
        return EXIT_FAILED;
    }
    VornSessionMsg join{(u16)cliEpoch, 0, VORN_SESSION_JOIN, 0};
    int rc = printSession(Client::session(o.node(), join, o.timeout, &ack), ack, "join", o);
    // An answer other than joined leaves no session to keep, so it ends here as EXIT_FAILED,
    // although printSession reported it as answered.
    if (rc != EXIT_ANSWERED || ack.status != VORN_SESSION_JOINED) {
        return rc != EXIT_ANSWERED ? rc : EXIT_FAILED;
    }
    // Copied out because the later calls write into the same ack.
    u64 epoch = ack.sessionEpoch;
    if (sub == "run") {
        // waited adds up the intervals and not the time the calls take. With 10 seconds and an
        // interval of 3 it runs through 0, 3, 6 and 9: four keep-alives over 12 seconds of sleep.
        // With --seconds 0 the command ends after the join.
        for (unsigned long long waited = 0; waited < seconds; waited += interval) {
            sleep((unsigned)interval);
            VornSessionMsg keep{(u16)cliEpoch, 1, VORN_SESSION_KEEP, epoch};
            // rc is replaced in each round and a failed keep-alive does not end the loop, so the
            // exit status is that of the last exchange.
            rc = printSession(Client::session(o.node(), keep, o.timeout, &ack), ack, "keep", o);
            // The status is looked at only after an answer; without one, ack may not describe this
            // keep-alive.
            if (rc == EXIT_ANSWERED && ack.status == VORN_SESSION_RESET) {
                // Start over, as a client must after a reset.
                rc = printSession(Client::session(o.node(), join, o.timeout, &ack), ack, "join", o);
                epoch = ack.sessionEpoch;
            }
        }
        return rc;
    }
    sleep((unsigned)wait);
    // Sent with flag 0, as session keep does with --no-check, where session run sends 1. The
    // printed status shows how the server treats the session after the silence, and any status
    // counts as answered.
    VornSessionMsg keep{(u16)cliEpoch, 0, VORN_SESSION_KEEP, epoch};
    return printSession(Client::session(o.node(), keep, o.timeout, &ack), ack, "keep after silence", o);
}

// One row serves all four forms; cmdSession tells them apart by the first argument.
const CommandRows s_rows = {
    {"session",
     "session join [--cli-epoch E]\n"
     "  session keep --epoch E [--cli-epoch E] [--no-check]\n"
     "  session run --seconds N [--interval S] [--cli-epoch E]\n"
     "                           join, then a checked keep-alive every S seconds\n"
     "  session silence --wait S [--cli-epoch E]\n"
     "                           join, stay silent S seconds, then keep-alive",
     cmdSession},
};

}  // namespace
}  // namespace vornc
