// fabric_echo: a stand-in node process for transport and cluster tests.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>

#include "outside/nodefabric/nodefabric.h"
#include "tools/fabric_echo/echo_node.h"

using namespace fabricecho;

namespace {

// A signal handler may write this type safely. The handler sets flags and leaves the work to the
// main loop, since reloading or printing is not allowed inside a handler.
volatile sig_atomic_t g_reload = 0;
volatile sig_atomic_t g_stop = 0;

void onSignal(int sig)
{
    // SIGTERM and SIGINT share the other branch. A new signal installed below would also end the
    // program unless it gets its own case here.
    if (sig == SIGHUP) {
        g_reload = 1;
    } else {
        g_stop = 1;
    }
}

void installSignals()
{
    // Zeroed, so no flags are set and SA_RESTART is off: a blocking call is interrupted by these
    // signals instead of being resumed.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// One command line from standard input; false for "quit".
bool command(const std::string &line, u32 timeout, u64 &expected, u64 &refused)
{
    if (line == "quit") {
        return false;
    }
    if (line == "reload") {
        printf("reload %s\n", rpmReloadNodeConfig() == 0 ? "ok" : "failed");
    } else if (line.rfind("send ", 0) == 0) {
        SendTarget t;
        // A malformed target changes neither counter, so a typing error on standard input does not
        // affect the exit status. A refused send does.
        if (parseTarget(line.substr(5), t) != 0) {
            printf("error bad target\n");
        } else if (sendTarget(t, timeout) != 0) {
            printf("refused %s\n", line.substr(5).c_str());
            ++refused;
        } else {
            ++expected;
        }
    } else if (!line.empty()) {
        printf("error unknown command\n");
    }
    // Whoever drives the program through a pipe needs the reply now, not when the buffer fills.
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    EchoOptions options;
    std::string error;
    // -h asks for the usage as --help does, wherever it stands.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        }
    }
    if (parseEchoOptions(argc, argv, options, error) != 0) {
        fprintf(stderr, "fabric_echo: %s\n%s", error.c_str(), kUsage);
        return 2;
    }
    if (options.help) {
        fputs(kUsage, stdout);
        return 0;
    }
    // Done before the slow start-up steps, so a signal during them is remembered in a flag. A
    // SIGTERM at that point makes the main loop end at its first test.
    installSignals();
    // The path has to be chosen before the load result is asked for below.
    if (!options.configPath.empty()) {
        setNodeConfigPath(options.configPath);
    } else {
        useNodeConfigFromEnvironment();
    }
    if (nodeConfigLoadResult() != 0) {
        fprintf(stderr, "fabric_echo: the node configuration %s was refused\n", getNodeConfigPath().c_str());
        return 1;
    }
    // The sid is requested before messaging starts. The server sid comes from the configuration,
    // which has been checked by now. With neither option no request is made.
    if (options.serverSid) {
        rpmRequestLocalSid(currentNodeConfig()->serverSid);
    } else if (options.sid >= 0) {
        rpmRequestLocalSid(static_cast<u16>(options.sid));
    }
    if (initRemoteProcessMsgClientWithQueueSize(20480) != 0) {
        fprintf(stderr, "fabric_echo: cannot start messaging\n");
        return 1;
    }
    if (serveModules(options) != 0) {
        fprintf(stderr, "fabric_echo: cannot register the modules\n");
        finiRemoteProcessMsgClient();
        return 1;
    }
    // Printed after the modules are registered, so a program that waits for this line can send
    // requests at once. The flush lets it through a pipe or file without delay.
    printf("ready node %u sid %u\n", getLocalNodeId(), getLocalSid());
    fflush(stdout);

    u64 expected = 0;
    u64 refused = 0;
    for (const SendTarget &t : options.sends) {
        for (u32 i = 0; i < options.count; ++i) {
            if (sendTarget(t, options.timeout, options.haveText ? &options.text : nullptr) != 0) {
                printf("refused %u:%u:%u:%llu\n", t.nid, t.sid, t.module, static_cast<unsigned long long>(t.opcode));
                ++refused;
            } else {
                // Counts accepted requests. Two targets with --count 2 give 4 when none is
                // refused, and the loop below waits for that many acknowledgements.
                ++expected;
            }
        }
    }
    fflush(stdout);
    bool stdinOpen = options.readStdin;
    // Each wait in the loop lasts about 100 ms at most, so both flags are looked at regularly even
    // when nothing arrives.
    while (!g_stop) {
        if (g_reload) {
            g_reload = 0;
            rpmReloadNodeConfig();
        }
        // A time-out is acknowledged too, so unanswered requests do not hold the program forever.
        // If all sends were refused, expected is 0 and this returns at once.
        if (!options.serve && waitAcks(expected, 100)) {
            break;
        }
        if (options.serve && stdinOpen) {
            pollfd p{STDIN_FILENO, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                std::string line;
                // The end of the input counts as "quit": poll reports it as readable and getline
                // then fails.
                if (!std::getline(std::cin, line) || !command(line, options.timeout, expected, refused)) {
                    stdinOpen = false;
                    g_stop = 1;
                }
            }
        } else if (options.serve) {
            usleep(100 * 1000);
        }
    }
    u64 total = 0;
    u64 ok = 0;
    // Read before messaging is shut down. A request still unanswered here is missing from ok and
    // makes the exit status 1.
    ackCounts(total, ok);
    finiRemoteProcessMsgClient();
    // With 4 accepted requests of which 2 timed out, ok is 2 and the status is 1. A node that sent
    // nothing compares 0 with 0 and ends with 0.
    return refused == 0 && ok == expected ? 0 : 1;
}
