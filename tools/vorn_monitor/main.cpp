// vorn_monitor: the stand-in cluster monitor of a local cluster. It runs as
// sid 1 of the monitor node (the node configuration names it), hears the
// database servers' heartbeats and results on module 1072, elects master and
// slave, drives the servers through the monitor operations, keeps the
// dirty-flag store and the import lock, and takes commands on a socket.
//
//   vorn_monitor [--config FILE] [--control SOCKET] [--dirty-file FILE]
//                [--state-file FILE] [--loss-ms N] [--settle-ms N]
//                [--write-mode back|through]
//   vorn_monitor ctl SOCKET COMMAND...
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "outside/dirtyflags/dirty_flag_store.h"
#include "outside/notifyproxy/notifyproxy.h"
#include "outside/nodefabric/node_config.h"
#include "outside/nodefabric/rpm.h"
#include "tools/vorn_monitor/monitor_control.h"
#include "tools/vorn_monitor/monitor_core.h"
#include "tools/vorn_monitor/monitor_link.h"
#include "tools/vorn_monitor/monitor_state.h"
#include "tools/vorn_monitor/monitor_upgrade.h"

using namespace vornmonitor;

namespace {

std::atomic<bool> g_stop{false};
std::mutex g_logMu;

void onSignal(int) { g_stop = true; }

u64 nowMs()
{
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void logLine(const std::string &line)
{
    std::lock_guard<std::mutex> lock(g_logMu);
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tmv;
    gmtime_r(&ts.tv_sec, &tmv);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%H:%M:%S", &tmv);
    printf("%s.%03ld vorn_monitor: %s\n", stamp, ts.tv_nsec / 1000000, line.c_str());
    fflush(stdout);
}

// The usage on the stream given: standard output when asked for, the error
// stream after a refusal.
int usage(FILE *out = stderr)
{
    fprintf(out,
            "usage: vorn_monitor [--config FILE] [--control SOCKET] [--dirty-file FILE]\n"
            "                    [--state-file FILE] [--loss-ms N] [--settle-ms N]\n"
            "                    [--write-mode back|through]\n"
            "       vorn_monitor ctl SOCKET COMMAND...\n"
            "commands: status | writemode back|through | backup | stop [N|all] | start [N|all] |\n"
            "          op OPCODE [N|all] |\n"
            "          upgrade start [N|all] | upgrade status STATUS [MODE [WORD]] | upgrade finish\n");
    return 2;
}

bool parseMs(const char *text, u32 *out)
{
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (end == text || *end != '\0' || v == 0 || v > 3600000ul) {
        return false;
    }
    *out = static_cast<u32>(v);
    return true;
}

int runControlClient(int argc, char **argv)
{
    if (argc < 4) {
        return usage();
    }
    std::string line;
    for (int i = 3; i < argc; ++i) {
        if (i > 3) {
            line += ' ';
        }
        line += argv[i];
    }
    std::string reply;
    int rc = sendMonitorCommand(argv[2], line, &reply);
    fputs(reply.c_str(), rc == 0 ? stdout : stderr);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    // The usage, and nothing started, wherever --help stands among the
    // monitor's options.
    for (int i = 1; i < argc && strcmp(argv[1], "ctl") != 0; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            (void)usage(stdout);
            return 0;
        }
    }
    if (argc >= 2 && strcmp(argv[1], "ctl") == 0) {
        return runControlClient(argc, argv);
    }
    std::string configPath;
    std::string controlPath;
    std::string dirtyPath;
    std::string statePath;
    MonitorOptions opt;
    // A refusal names the word at fault before the usage.
    auto refuse = [](const std::string &why) {
        fprintf(stderr, "vorn_monitor: %s\n", why.c_str());
        return usage();
    };
    // Every option takes a value; each row takes it, or says it is bad.
    struct OptionRow {
        const char *name;
        std::function<bool(const char *)> take;
    };
    const OptionRow rows[] = {
        {"--config", [&](const char *v) { return configPath = v, true; }},
        {"--control", [&](const char *v) { return controlPath = v, true; }},
        {"--dirty-file", [&](const char *v) { return dirtyPath = v, true; }},
        {"--state-file", [&](const char *v) { return statePath = v, true; }},
        {"--loss-ms", [&](const char *v) { return parseMs(v, &opt.lossMs); }},
        {"--settle-ms", [&](const char *v) { return parseMs(v, &opt.settleMs); }},
        {"--write-mode",
         [&](const char *v) {
             opt.writeMode = strcmp(v, "back") == 0 ? 1 : 2;
             return strcmp(v, "back") == 0 || strcmp(v, "through") == 0;
         }},
    };
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const OptionRow *row = nullptr;
        for (const OptionRow &r : rows) {
            row = a == r.name ? &r : row;
        }
        if (row == nullptr) {
            return refuse("unknown option " + a);
        }
        if (i + 1 >= argc) {
            return refuse(a + " needs a value");
        }
        const char *v = argv[++i];
        if (!row->take(v)) {
            return refuse("bad value for " + a + ": " + v);
        }
    }
    // A configuration named but not there is refused: the defaults would
    // start a monitor of some other cluster than the one meant.
    if (!configPath.empty() && access(configPath.c_str(), R_OK) != 0) {
        fprintf(stderr, "vorn_monitor: cannot read the node configuration %s: %s\n", configPath.c_str(),
                strerror(errno));
        return 1;
    }
    if (!configPath.empty()) {
        setNodeConfigPath(configPath);
    } else {
        useNodeConfigFromEnvironment();
    }
    if (reloadNodeConfig() != 0) {
        fprintf(stderr, "vorn_monitor: the node configuration %s is refused\n", getNodeConfigPath().c_str());
        return 1;
    }
    std::shared_ptr<const NodeConfig> config = currentNodeConfig();
    if (config->nodeId != config->monitorNode) {
        logLine("warning: this is node " + std::to_string(config->nodeId) + " but the configuration names node " +
                std::to_string(config->monitorNode) + " as the monitor's");
    }
    opt.monitorNode = config->nodeId;
    opt.startWorkFeature = config->startFeatures;
    for (u16 n = 0; n < kMaxServerNodes; ++n) {
        NodeEndpoint endpoint;
        if (nodeConfigEndpoint(*config, n, endpoint)) {
            opt.serverNodes |= 1u << n;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);

    if (rpmRequestLocalSid(SPACE_ID_KERNEL) != 0 || initRemoteProcessMsgClientWithQueueSize(20480) != 0) {
        fprintf(stderr, "vorn_monitor: cannot listen as sid %u of node %u\n", SPACE_ID_KERNEL, config->nodeId);
        return 1;
    }
    DirtyFlagStore store(dirtyPath);
    std::string err;
    if (store.load(&err) != 0) {
        logLine("dirty flags not loaded: " + err);
    }
    if (store.serve() != 0) {
        logLine("dirty-flag store not served");
    }
    // What the monitor must remember across its own restart (who holds
    // every decided write) is kept in the state file, as the dirty flags are.
    auto keep = [&statePath](const KeptState &state) {
        std::string why;
        if (!statePath.empty() && saveKeptState(statePath, state, &why) != 0) {
            logLine("state not kept: " + why);
        }
    };
    FabricMonitorLink link(config->nodeId, config->serverSid, [&store] { return store.current(); }, logLine, keep);
    MonitorCore core(opt, &link);
    KeptState kept;
    int loaded = statePath.empty() ? 1 : loadKeptState(statePath, &kept, &err);
    if (loaded < 0) {
        logLine("kept state not loaded: " + err);
    } else if (loaded == 0) {
        (void)core.restore(kept);
    }
    if (startMonitorHandler(&core, config->serverSid, nowMs) != 0) {
        fprintf(stderr, "vorn_monitor: cannot register module %u\n", CLS_MON_SERVER_PID);
        return 1;
    }
    ControlServer control;
    if (!controlPath.empty() &&
        control.start(
            controlPath,
            [&core, &opt, sid = config->serverSid, monitorNode = config->nodeId,
             ownConfig = getNodeConfigPath()](const std::string &line) {
                // The upgrade's facts go to every node's configuration, its
                // events to every serving node's event proxy.
                if (isUpgradeCommand(line)) {
                    u32 serving = core.clusterInfo().nodeMap;
                    auto record = [&](const UpgradeFacts &facts, std::string *why) {
                        return recordUpgradeFacts(
                            facts, opt.serverNodes, serving,
                            [&](u16 n) { return nodeConfigPathBeside(ownConfig, monitorNode, n); },
                            [sid](u16 n) { return rpmSendReloadControl(n, sid); }, why);
                    };
                    return upgradeCommand(line, serving,
                                          [sid](u16 node, u32 id, const void *param, u32 length) {
                                              return sendEventProxyEvent(node, sid, id, param, length);
                                          },
                                          record);
                }
                return core.command(line, nowMs());
            },
            &err) != 0) {
        fprintf(stderr, "vorn_monitor: %s\n", err.c_str());
        return 1;
    }
    char buf[160];
    snprintf(buf, sizeof(buf), "started on node %u, servers 0x%x (sid %u), loss after %u ms", config->nodeId,
             opt.serverNodes, config->serverSid, opt.lossMs);
    logLine(buf);
    while (!g_stop.load()) {
        core.tick(nowMs());
        (void)core.waitForNews(20);
    }
    logLine("stopping");
    control.stop();
    stopMonitorHandler();
    store.stopServing();
    finiRemoteProcessMsgClient();
    return 0;
}
