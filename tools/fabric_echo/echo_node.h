// The echo node: answers every request to its modules with the request's own
// payload, leaves requests with chosen opcodes unanswered, sends requests to
// peers on command and forwards a request named in a forward message.
#ifndef VORN_TOOLS_FABRIC_ECHO_ECHO_NODE_H
#define VORN_TOOLS_FABRIC_ECHO_ECHO_NODE_H

#include <set>
#include <string>
#include <vector>

#include "platform/types.h"

namespace fabricecho {

// Opcode of a forward message: its payload is a target in the form of --send.
constexpr u64 kForwardOpcode = 900;

struct SendTarget {
    u16 nid = 0;
    u16 sid = 0;
    u16 module = 0;
    u64 opcode = 0;
    u32 length = 0;
};

struct EchoOptions {
    std::string configPath;
    int sid = -1;
    bool serverSid = false;
    std::vector<u16> modules;
    std::set<u64> dropOpcodes;
    std::vector<SendTarget> sends;
    u32 count = 1;
    u32 timeout = 8;
    bool haveText = false;
    std::string text;  // payload of every request sent, instead of a byte pattern
    bool serve = false;
    bool readStdin = false;
    bool help = false;
};

extern const char kUsage[];

// Parses "N:S:M:OP[:LEN]". 0 or -1.
int parseTarget(const std::string &text, SendTarget &out);
// Parses the command line; -1 with a message for a usage error.
int parseEchoOptions(int argc, char **argv, EchoOptions &out, std::string &error);

// Serves the modules on the current messaging endpoint with these drop rules.
int serveModules(const EchoOptions &options);
// Sends one request (payload: text when given, else target.length pattern
// bytes); the answer is printed by the acknowledgement callback.
int sendTarget(const SendTarget &target, u32 timeout, const std::string *text = nullptr);
// Acknowledgements printed so far and how many of them had result 0.
void ackCounts(u64 &total, u64 &ok);
// Waits until `total` acknowledgements arrived or `ms` passed; true when they did.
bool waitAcks(u64 total, u32 ms);

}  // namespace fabricecho

#endif
