// The command table of vornc. Each file of commands (cmd_*.cpp, built into
// the program) adds its rows with one VorncCommandRows object at file scope;
// main looks a command up by its first word and prints every row's usage.
#ifndef VORN_TOOLS_VORNC_VORNC_COMMAND_H
#define VORN_TOOLS_VORNC_VORNC_COMMAND_H

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/types.h"
#include "tools/vornc/vornc_client.h"

namespace vornc {

// Exit status of the program.
constexpr int EXIT_ANSWERED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_NO_ANSWER = 2;
// An option vornc does not know, as every program of the project says it,
// or an option's value outside what it takes.
constexpr int EXIT_UNKNOWN_OPTION = 2;

// What every command gets: the answer time-out, the words after the
// command's name, and the node its requests go to.
struct CommandArgs {
    u32 timeout = 8;
    bool timeoutGiven = false;  // --timeout was given
    std::vector<std::string> args;
    // The node asked: the one --node named, else the serving master, found
    // at the first call. Messaging starts then too, so a command checks its
    // words before any node is asked (a bad command line is said as such,
    // with or without a cluster). When messaging cannot start or no master
    // answers, the program ends here with the reason.
    u16 node() const;
};

// How node() reaches the cluster, set by main before the command runs: the
// --node given (or -1 for the master), the sid to take (-1: the first free),
// and why no node configuration could be chosen ("" when one was).
void setReach(int node, int sid, const std::string &configError);
// Why no node configuration could be chosen ("" when one was).
const std::string &configError();
// Whether messaging was started (by a first node()).
bool reached();
// Whether requests go to the master found by node() (no --node given), so a
// command may follow a failover.
bool followsMaster();
// After the master in use stopped serving: the serving master found anew
// (said on the error stream, and what node() answers from now on), waiting
// at most waitSec; -1 when none served by then (who was asked is said).
// With --node, that node.
int findMasterAgain(u32 waitSec);
// The end of the program: output flushed, frames still queued for nodes
// that never answered a probe (a dead node) not waited for.
[[noreturn]] void finishProgram(int rc);

struct Command {
    const char *name;
    const char *usage;  // lines after "vornc ... ", each starting with the name
    int (*run)(CommandArgs &args);
    bool local = false;   // runs without messaging (no node is asked)
    bool drains = false;  // the program's messaging ends orderly after it
};

class CommandRows {
public:
    CommandRows(std::initializer_list<Command> rows);
};

// Every registered command, in registration order.
const std::vector<Command> &commands();
const Command *findCommand(const std::string &name);

// Shared helpers of the commands.
// The exit status of a call's result; a failure is said in words ("no
// answer", with the node and time on the error stream; the error answer's
// code and meaning; or why node N cannot be reached).
int reportCall(s32 ret, const CommandArgs &args);
// The same for a request sent to node with that time-out.
int reportCallTo(s32 ret, u16 node, u32 timeoutSec);
// Prints a refusal of the command line ("vornc: " and the text) and the
// command's usage line; EXIT_FAILED.
int refuse(const std::string &text, const char *usage);
// "--name V" taken out of args; a bad value ends the program with a message
// naming the range, status EXIT_UNKNOWN_OPTION.
bool takeOption(std::vector<std::string> &args, const char *name, unsigned long long min, unsigned long long max,
                unsigned long long *out);
bool takeFlag(std::vector<std::string> &args, const char *name);
// "--name TEXT" taken out of args; false when absent or without a value.
bool takeText(std::vector<std::string> &args, const char *name, std::string *out);
// Bytes from hexadecimal digits (an even count, nothing else); false when bad.
bool parseHexBytes(const std::string &text, std::vector<u8> *out);
// A database named by its id, or by its name (an open finds the id); the
// exit status, EXIT_ANSWERED with *dbId.
int resolveDb(const CommandArgs &a, const std::string &text, s32 *dbId);
// Whether an open of the name answers an id (into *dbId); quiet, for a
// command that only asks what kind of database a name is, or whether it is.
bool openedDbId(const CommandArgs &a, const std::string &name, s32 *dbId);
// Sends the archive (freed here; null when it could not be built) with a
// time-out of at least minTimeout seconds into *r; the exit status,
// EXIT_ANSWERED when an answer came.
int callArchiveFor(const CommandArgs &a, u64 opcode, ARCHIVE_OBJ_S *archive, u32 minTimeout, Reply *r);
// A request of a long operation (export, import, backup, restore): its
// answer waited for up to --timeout when that was given, else
// defaultWaitSec, and given up soon after the master stops serving
// (vornc_watch.h). EXIT_ANSWERED with *r; otherwise "no answer" is said,
// then on the next line notDone(lost) (what did not complete and what the
// databases hold; lost: the master stopped serving, else the wait ran out),
// and EXIT_NO_ANSWER.
int callLongOperation(const CommandArgs &a, u64 opcode, ARCHIVE_OBJ_S *archive, u32 defaultWaitSec, Reply *r,
                      const std::function<std::string(bool lost)> &notDone);
// The same, then the answer said in words; an error answer exits 1.
int sendAndSay(const CommandArgs &a, u64 opcode, ARCHIVE_OBJ_S *archive, u32 minTimeout = 0);

}  // namespace vornc

#endif
