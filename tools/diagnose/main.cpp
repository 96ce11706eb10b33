// diagnose: the console command-line client.
//
//   diagnose [--auto] [--port PORT] [--attach APPID] [--wait SECONDS]
//
// Reads command lines from standard input until "exit" (or "quit", or the end of
// the input) and prints what each command writes. "ls" lists the agents,
// "attach APPID" chooses the agent that runs the following commands. Without
// --auto a prompt is shown before each line. A command's questions are answered
// with the next input line.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "platform/console_msg.h"
#include "tools/diagnose/diagnose_client.h"

namespace {

// Passed to the client in milliseconds. Unlike the wait, it cannot be changed from the command
// line.
constexpr u32 kKeepAliveMs = 3000;

// These defaults hold for options that are not given. An attach of 0 goes to login unchanged, so
// "--attach 0" acts the same as leaving the option out.
struct Options {
    bool autoMode = false;
    int port = DIAG_SERVER_PORT;
    u32 attach = 0;
    u32 waitSeconds = 60;
};

void usage(FILE *out)
{
    fprintf(out, "usage: diagnose [--auto] [--port PORT] [--attach APPID] [--wait SECONDS]\n"
                 "the debug console of the server on this node (UDP 127.0.0.1 port 6002 by default);\n"
                 "reads commands from standard input (`help` lists them), `exit` ends. Run it inside\n"
                 "a node: vorn_cluster exec N diagnose\n");
}

// Writes *value on success alone, so a caller's variable keeps its old content when the text is
// refused.
bool parseNumber(const char *text, unsigned long max, unsigned long *value)
{
    // The caller passes null when the option is the last word of the command line, so a missing
    // value ends here.
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char *end = nullptr;
    // strtoul reports overflow through errno and does not clear it on success. Without this reset
    // an older error would make a good number look bad.
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    // strtoul stops at the first character it cannot use, so "6002x" leaves end at the x and is
    // refused. It also accepts "-5" and wraps it to a huge value, hence the separate look at the
    // first character.
    if (errno != 0 || *end != '\0' || v > max || text[0] == '-') {
        return false;
    }
    *value = v;
    return true;
}

// The options, or false with *why naming the word at fault.
bool parseOptions(int argc, char **argv, Options *options, std::string *why)
{
    // Name and value are tested together, so a known option with a bad value falls through to the
    // later branch that reports it. "--port 70000" fails the limit of 65535 there and gives "bad
    // value for --port: 70000", while a final "--port" gives "--port needs a value".
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        unsigned long value = 0;
        const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--auto") {
            options->autoMode = true;
        } else if (arg == "--port" && parseNumber(next, 65535, &value)) {
            options->port = static_cast<int>(value);
            // Steps over the value just used, which would otherwise be read as an option of its
            // own.
            ++i;
        } else if (arg == "--attach" && parseNumber(next, 0xFFFFFFFFul, &value)) {
            options->attach = static_cast<u32>(value);
            ++i;
        } else if (arg == "--wait" && parseNumber(next, 86400, &value) && value > 0) {
            options->waitSeconds = static_cast<u32>(value);
            ++i;
        } else if (arg == "--port" || arg == "--attach" || arg == "--wait") {
            *why = next == nullptr ? arg + " needs a value" : "bad value for " + arg + ": " + next;
            return false;
        } else {
            *why = "unknown option " + arg;
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    Options options;
    // Help is recognised only as the sole argument. Next to other words it reaches parseOptions
    // and is refused as an unknown option, with exit status 2.
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        usage(stdout);
        return 0;
    }
    std::string why;
    if (!parseOptions(argc, argv, &options, &why)) {
        fprintf(stderr, "diagnose: %s\n", why.c_str());
        usage(stderr);
        return 2;
    }
    // The longest accepted wait is 86400 seconds, so the product is at most 86400000 and fits in
    // 32 bits.
    diagnose::Client client(options.port, kKeepAliveMs, options.waitSeconds * 1000);
    int result = client.login(options.attach);
    if (result == diagnose::Client::REFUSED) {
        fprintf(stderr, "diagnose: the console server has no room for another client\n");
        return 1;
    }
    if (result != diagnose::Client::OK) {
        fprintf(stderr, "diagnose: no answer from the console server on port %d\n", options.port);
        return 1;
    }
    // Commands and the answers to a command's questions come through this one reader, so both take
    // lines from std::cin in order. It returns false at the end of the input.
    auto readLine = [](std::string *line) {
        return static_cast<bool>(std::getline(std::cin, *line));
    };
    int status = 0;
    for (;;) {
        if (!options.autoMode) {
            printf("diagnose> ");
            // The prompt has no newline, so it could stay in the buffer while the program waits
            // for input.
            fflush(stdout);
        }
        std::string line;
        if (!readLine(&line)) {
            break;
        }
        std::vector<std::string> args = diagnose::splitLine(line);
        // A blank line has no args[0], so it has to be skipped before the comparisons below.
        if (args.empty()) {
            continue;
        }
        if (args[0] == "exit" || args[0] == "quit") {
            break;
        }
        // A failed command does not end the session. It sets status to 1, which stays there even
        // if later commands succeed, so a script can tell from the exit status that something went
        // wrong.
        result = client.run(args, readLine, stdout);
        if (result == diagnose::Client::TOO_LONG) {
            fprintf(stderr, "diagnose: command line too long\n");
            status = 1;
        } else if (result != diagnose::Client::OK) {
            fprintf(stderr, "diagnose: no answer to `%s`\n", args[0].c_str());
            status = 1;
        }
    }
    // Each way out of the loop passes here, while the returns after a failed login do not.
    client.logout();
    return status;
}
