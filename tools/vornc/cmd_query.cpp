// vornc commands of one request and its answer: the management queries and
// raw requests.
#include <stdio.h>
#include <string.h>

#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_command.h"
#include "tools/vornc/vornc_options.h"
#include "tools/vornc/vornc_result.h"

namespace vornc {
namespace {

// The answer is printed only after a 0 return, and the return code passes through reportCall
// either way to become the exit status. The ping, log-status and schema-version commands below
// follow the same pattern.
int cmdStatus(CommandArgs &a)
{
    u16 state = 0;
    s32 ret = Client::queryStatus(a.node(), a.timeout, &state);
    if (ret == 0) {
        printf("%s\n", describeStatusAnswer(state).c_str());
    }
    return reportCall(ret, a);
}

int cmdPing(CommandArgs &a)
{
    s32 state = -1;
    s32 ret = Client::activePing(a.node(), a.timeout, &state);
    if (ret == 0) {
        printf("ping %d\n", state);
    }
    return reportCall(ret, a);
}

int cmdLogStatus(CommandArgs &a)
{
    s32 state = -1;
    s32 ret = Client::logStatus(a.node(), a.timeout, &state);
    if (ret == 0) {
        printf("%s\n", describeLogStatus(state).c_str());
    }
    return reportCall(ret, a);
}

int cmdSchemaVersion(CommandArgs &a)
{
    u32 version = 0;
    u64 time = 0;
    s32 ret = Client::schemaVersion(a.node(), a.timeout, &version, &time);
    if (ret == 0) {
        printf("%s\n", describeSchemaVersion(version, time).c_str());
    }
    return reportCall(ret, a);
}

// Sends one raw request and prints its answer line; the exit status.
int rawRequest(const CommandArgs &a, u64 opcode, const std::vector<u8> *body)
{
    Reply r;
    // Null and empty are different requests: a null body goes out through callQuery, while a
    // vector, even one of zero bytes, goes through call with exactly its bytes.
    s32 ret = body != nullptr ? Client::call(a.node(), opcode, body->data(), (u32)body->size(), a.timeout, &r)
                              : Client::callQuery(a.node(), opcode, a.timeout, &r);
    if (ret != 0) {
        return reportCall(ret, a);
    }
    AckInfo ack;
    // An answer that decodeAck does not accept still counts as answered, so its opcode and size
    // are printed instead of a record.
    if (Client::decodeAck(r, &ack) != 0) {
        printf("answer opcode %llu, %zu bytes\n", (unsigned long long)r.opcode, r.payload.size());
        return EXIT_ANSWERED;
    }
    printf("answer opcode %llu record %llu", (unsigned long long)r.opcode, (unsigned long long)ack.recordOpcode);
    // The result is printed but leaves the exit status alone: a request answered with result 4
    // still ends as EXIT_ANSWERED, so a script has to read the line to see a refusal.
    if (ack.hasCode) {
        printf(" result %d", ack.code);
    }
    printf("\n");
    return EXIT_ANSWERED;
}

// Requests from standard input, one a line: "OPCODE HEX" ("-" for an empty
// body). Each answer line is "OPCODE " and what a single raw request prints;
// the exit status is the worst of them.
int rawBatch(const CommandArgs &a)
{
    int worst = EXIT_ANSWERED;
    char line[1 << 16];
    while (fgets(line, sizeof(line), stdin) != nullptr) {
        // The widths in sscanf leave room for the closing zero: 31 characters in 32 bytes, 65535
        // in 65536. They must change together with the arrays. A line with fewer than two words is
        // skipped and gets no answer line.
        char opText[32] = {};
        static char hex[1 << 16];
        if (sscanf(line, "%31s %65535s", opText, hex) != 2) {
            continue;
        }
        unsigned long long opcode = 0;
        std::vector<u8> bytes;
        // "-" is tested before the hexadecimal parse and leaves bytes empty. A line refused here
        // does not end the batch; it is answered with its own opcode text and the next line is
        // read.
        if (!parseOptionNumber(opText, &opcode) || (strcmp(hex, "-") != 0 && !parseHexBytes(hex, &bytes))) {
            printf("%s bad request line\n", opText);
            worst = EXIT_FAILED;
            continue;
        }
        // No newline here, because rawRequest completes the line.
        printf("%llu ", opcode);
        // The address of a vector is never null, so a batch request goes through Client::call even
        // when its body is "-".
        int rc = rawRequest(a, opcode, &bytes);
        // Flushed after each request, so a program that feeds requests through a pipe can read one
        // answer before it writes the next request.
        fflush(stdout);
        // The statuses are compared as numbers, so a larger value ranks as worse.
        worst = rc > worst ? rc : worst;
    }
    return worst;
}

int cmdRaw(CommandArgs &a)
{
    if (takeFlag(a.args, "--batch")) {
        return a.args.empty() ? rawBatch(a) : EXIT_FAILED;
    }
    std::string hex;
    bool body = takeText(a.args, "--body", &hex);
    std::vector<u8> bytes;
    unsigned long long opcode = 0;
    // The options have been taken out of args by now, so exactly one argument, the opcode, may
    // remain. The hexadecimal text is parsed only when --body was given.
    if (a.args.size() != 1 || !parseOptionNumber(a.args[0], &opcode) || (body && !parseHexBytes(hex, &bytes))) {
        fprintf(stderr, "vornc: raw needs an opcode and, with --body, hexadecimal bytes\n");
        return EXIT_FAILED;
    }
    // The flag decides, not the number of bytes, so that an empty --body is still sent as a body.
    return rawRequest(a, opcode, body ? &bytes : nullptr);
}

const CommandRows s_rows = {
    {"status", "status                   server state in words (answered by every node; only the\n"
     "                           serving master answers its own, every other node 4)", cmdStatus},
    {"ping", "ping                     active ping", cmdPing},
    {"log-status", "log-status               whether every database has applied all its agreed writes",
     cmdLogStatus},
    {"schema-version", "schema-version           service schema version and the server's date and time",
     cmdSchemaVersion},
    {"raw",
     "raw OPCODE [--body HEX]  a request of one empty record, or of exactly the\n"
     "                           bytes HEX (\"\" for none); prints the answer\n"
     "  raw --batch              requests from standard input, \"OPCODE HEX\" a line\n"
     "                           (\"-\" for no body); one answer line each",
     cmdRaw},
};

}  // namespace
}  // namespace vornc
