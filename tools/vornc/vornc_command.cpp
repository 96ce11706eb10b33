/*
 * Keeps the table of commands, filled by file-scope objects at program start, and gives the
 * commands their shared steps: taking options out of the word list, sending a request, and turning
 * the result into words and an exit status. A command takes its options first, which shrinks the
 * argument vector, then builds an archive and passes it to callArchiveFor, callLongOperation or
 * sendAndSay. The archive is freed on the way, and a failed call is worded by reportCallTo.
 * EXIT_ANSWERED from the first two says only that an answer came; whether it refuses the request
 * is a separate question for errorOfAnswer.
 */
#include "tools/vornc/vornc_command.h"

#include <stdio.h>
#include <stdlib.h>

#include "outside/nodefabric/node_config.h"
#include "tools/vornc/vornc_client.h"
#include "tools/vornc/vornc_db.h"
#include "tools/vornc/vornc_options.h"
#include "tools/vornc/vornc_result.h"
#include "tools/vornc/vornc_watch.h"

namespace vornc {

namespace {
std::vector<Command> &table()
{
    // A function-local static is built at its first use, so a CommandRows object in another source
    // file can add rows whatever order the file-scope objects are constructed in.
    static std::vector<Command> s_rows;
    return s_rows;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
}  // namespace

CommandRows::CommandRows(std::initializer_list<Command> rows)
{
    for (const Command &row : rows) {
        // The row is copied, but its name and usage stay pointers, so the strings behind them must
        // live as long as the table.
        table().push_back(row);
    }
}

const std::vector<Command> &commands() { return table(); }

const Command *findCommand(const std::string &name)
{
    // The first row wins if two share a name. The pointer returned goes into the vector, so it
    // holds only while no further rows are added.
    for (const Command &row : table()) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

int reportCallTo(s32 ret, u16 node, u32 timeoutSec)
{
    if (ret == VORNC_TIMEOUT) {
        // The detail on the error stream, then "no answer" alone on the
        // output, which scripts compare (as the last line too).
        fprintf(stderr, "vornc: node %u did not answer within %u s\n", (unsigned)node, (unsigned)timeoutSec);
        printf("no answer\n");
        fflush(stdout);
        return EXIT_NO_ANSWER;
    }
    if (ret == VORNC_REFUSED) {
        // The refusal code is kept by Client and not in ret, so it has to be read before another
        // call can replace it.
        printf("%s\n", describeResultCode(Client::lastRefusal()).c_str());
        return EXIT_FAILED;
    }
    if (ret != 0) {
        std::shared_ptr<const NodeConfig> cfg = currentNodeConfig();
        NodeEndpoint ep;
        std::string nodes;
        u32 map = nodeConfigOnlineMap(*cfg);
        for (u16 n = 0; n < NODE_CONFIG_MAX_NODES; n++) {
            // Bit n of the map stands for node n: a map of binary 1011 gives the text "0,1,3".
            if (((map >> n) & 1u) != 0) {
                nodes += (nodes.empty() ? "" : ",") + std::to_string(n);
            }
        }
        if (!nodeConfigEndpoint(*cfg, node, ep)) {
            printf("node %u cannot be reached: it is not in this node's cluster map (nodes %s)\n",
                   (unsigned)node, nodes.empty() ? "none" : nodes.c_str());
        } else {
            printf("the request to node %u was not sent, or its answer could not be read\n", (unsigned)node);
        }
        return EXIT_FAILED;
    }
    return EXIT_ANSWERED;
}

int reportCall(s32 ret, const CommandArgs &args) { return reportCallTo(ret, args.node(), args.timeout); }

int refuse(const std::string &text, const char *usage)
{
    fprintf(stderr, "vornc: %s\nusage: vornc %s\n", text.c_str(), usage);
    return EXIT_FAILED;
}

bool takeOption(std::vector<std::string> &args, const char *name, unsigned long long min, unsigned long long max,
                unsigned long long *out)
{
    switch (takeNumberOption(args, name, min, max, out)) {
        case OptionResult::TAKEN: return true;
        case OptionResult::ABSENT: return false;
        case OptionResult::BAD: break;
    }
    // Only BAD leaves the switch. exit does not return, so this path needs no return value.
    fprintf(stderr, "vornc: %s needs a number from %llu to %llu\n", name, min, max);
    exit(EXIT_UNKNOWN_OPTION);
}

bool takeFlag(std::vector<std::string> &args, const char *name)
{
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i] == name) {
            // Only the first occurrence is removed; a repeated flag stays among the words for the
            // command to see.
            args.erase(args.begin() + (long)i);
            return true;
        }
    }
    return false;
}

bool takeText(std::vector<std::string> &args, const char *name, std::string *out)
{
    // Stopping one word early means a name that is the last word is not matched and stays in args.
    for (size_t i = 0; i + 1 < args.size(); i++) {
        if (args[i] == name) {
            *out = args[i + 1];
            // Name and value go together, so what remains are the command's other words. The value
            // was copied out before this shift.
            args.erase(args.begin() + (long)i, args.begin() + (long)i + 2);
            return true;
        }
    }
    return false;
}

// Upper and lower case digits may be mixed: "0aFF" gives the bytes 10 and 255. Empty text is
// accepted and gives no bytes. An odd length leaves *out untouched, while a bad digit leaves the
// bytes read before it.
bool parseHexBytes(const std::string &text, std::vector<u8> *out)
{
    if (text.size() % 2 != 0) {
        return false;
    }
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hexDigit(text[i]);
        int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out->push_back((u8)(hi * 16 + lo));
    }
    return true;
}

int callArchiveFor(const CommandArgs &a, u64 opcode, ARCHIVE_OBJ_S *archive, u32 minTimeout, Reply *r)
{
    if (archive == nullptr) {
        fprintf(stderr, "vornc: the request cannot be built (a name, value or path too long for it?)\n");
        return EXIT_FAILED;
    }
    CommandArgs longer = a;
    // The longer wait is kept in a copy so that reportCall names the seconds really waited: a
    // timeout of 8 with a minimum of 30 waits, and reports, 30.
    longer.timeout = a.timeout > minTimeout ? a.timeout : minTimeout;
    s32 ret = Client::callArchive(a.node(), opcode, archive, longer.timeout, r);
    freeArchiveObj(archive);
    return ret != 0 ? reportCall(ret, longer) : EXIT_ANSWERED;
}

int callLongOperation(const CommandArgs &a, u64 opcode, ARCHIVE_OBJ_S *archive, u32 defaultWaitSec, Reply *r,
                      const std::function<std::string(bool lost)> &notDone)
{
    std::vector<u8> body;
    // The request is encoded before node() is called, so one that cannot be built is reported
    // without looking for the master.
    s32 built = Client::encode(archive, &body);
    freeArchiveObj(archive);
    if (built != 0) {
        fprintf(stderr, "vornc: the request cannot be built (a name, value or path too long for it?)\n");
        return EXIT_FAILED;
    }
    const u16 node = a.node();
    // A given --timeout is taken as it is, even when shorter than the default; callArchiveFor
    // instead raises it to its minimum.
    const u32 wait = a.timeoutGiven ? a.timeout : defaultWaitSec;
    Watched w = callWatchingMaster(node, opcode, body, wait);
    switch (w.end) {
        case WatchEnd::ANSWERED: *r = std::move(w.reply); return EXIT_ANSWERED;
        case WatchEnd::NOT_SENT: return reportCallTo(VORNC_ERROR, node, wait);
        case WatchEnd::MASTER_LOST:
            fprintf(stderr, "vornc: node %u, the master asked, stopped serving before it answered (%s)\n",
                    (unsigned)node, w.why.c_str());
            printf("no answer\n  %s\n", notDone(true).c_str());
            break;
        case WatchEnd::TIMED_OUT:
            fprintf(stderr, "vornc: node %u did not answer within %u s%s\n", (unsigned)node, (unsigned)wait,
                    a.timeoutGiven ? " (--timeout)" : "");
            printf("no answer\n  %s\n", notDone(false).c_str());
            break;
    }
    fflush(stdout);
    return EXIT_NO_ANSWER;
}

int sendAndSay(const CommandArgs &a, u64 opcode, ARCHIVE_OBJ_S *archive, u32 minTimeout)
{
    Reply r;
    int st = callArchiveFor(a, opcode, archive, minTimeout, &r);
    if (st != EXIT_ANSWERED) {
        return st;
    }
    s32 code = 0;
    // The text is printed for a refusal too; only the exit status tells the two apart.
    printf("%s\n", describeAnswer(r).c_str());
    return errorOfAnswer(r, &code) ? EXIT_FAILED : EXIT_ANSWERED;
}

}  // namespace vornc
