// The agent's command tables: registration, lookup and the running of a command
// on a command thread, with the built-in "help".
#include <string.h>

#include <cctype>

#include "platform/clock.h"
#include "platform/console_agent_core.h"
#include "platform/console_log.h"

namespace diag {

namespace {

// The use count is polled, not signalled, so an unregister call can return up to about this long
// after the last user has left.
constexpr u32 kUnregisterPollMs = 100;
const char *const kReservedNames[] = {"help", "ls", "quit", "exit", "attach"};

// The scan stops at the array's 20 bytes, so an unterminated name is never read past its end; it
// yields length 20 and is refused.
bool validName(const char *name)
{
    size_t len = strnlen(name, DBG_CMD_NAME_LEN);
    if (len < 2 || len >= DBG_CMD_NAME_LEN) {
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        // isalnum is undefined for negative values, which a plain char above 0x7f can have.
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (std::isalnum(c) == 0 && c != '_') {
            return false;
        }
    }
    return true;
}

// Case-sensitive, so the name must be lower-cased first; regCmd passes its lowered copy and "Help"
// is refused as well.
bool reservedName(const char *name)
{
    for (const char *reserved : kReservedNames) {
        if (strcmp(name, reserved) == 0) {
            return true;
        }
    }
    return false;
}

// An entry of the name in any state; the table lock is held by the caller.
CmdEntry *findEntry(CmdTable &table, const char *name)
{
    for (CmdEntry &e : table) {
        // An entry being taken out still matches, so its name stays taken until the slot is free
        // again.
        if (e.state.load() != ENTRY_FREE && strncmp(e.info.pszCmd, name, DBG_CMD_NAME_LEN) == 0) {
            return &e;
        }
    }
    return nullptr;
}

// Every check runs on a local copy before the lock is taken, and a refused call leaves the table
// unchanged.
int regCmd(CmdTable &table, const DbgCmdRegInfo *info)
{
    if (info == nullptr) {
        return -1;
    }
    if (!agentStarted()) {
        DIAG_LOG(DBG_LOG_ERROR, "Agent is not init");
        return -1;
    }
    DbgCmdRegInfo copy = *info;
    // Forced terminators let the lower-casing and the log lines work on a caller's array that has
    // none.
    copy.pszCmd[DBG_CMD_NAME_LEN - 1] = '\0';
    copy.description[DBG_CMD_DESC_LEN - 1] = '\0';
    diag_strToLower(copy.pszCmd);
    if (copy.fnCmd == nullptr) {
        DIAG_LOG(DBG_LOG_ERROR, "Invalid diagnose fnCmd: %p", reinterpret_cast<void *>(copy.fnCmd));
        return -1;
    }
    // The length is judged on the caller's record: a 20-character name has no room
    // for its terminator.
    if (!validName(info->pszCmd) || !validName(copy.pszCmd)) {
        DIAG_LOG(DBG_LOG_ERROR, "Invalid diagnose pszCmd: %s", copy.pszCmd);
        return -1;
    }
    if (reservedName(copy.pszCmd)) {
        DIAG_LOG(DBG_LOG_ERROR, "cann't register diagnose pszCmd: %s", copy.pszCmd);
        return -1;
    }
    // Held from the duplicate search to the claim of a slot; otherwise two threads could both find
    // the name absent and register it twice.
    std::lock_guard<std::mutex> lock(g_agent.tableLock);
    if (findEntry(table, copy.pszCmd) != nullptr) {
        DIAG_LOG(DBG_LOG_ERROR, "RegCmd: %s fail, repeat register", copy.pszCmd);
        return -1;
    }
    for (CmdEntry &e : table) {
        if (e.state.load() == ENTRY_FREE) {
            e.state = ENTRY_FILLING;
            e.info = copy;
            e.users = 0;
            // Stored last, so a thread that sees this state also sees the complete record.
            e.state = ENTRY_REGISTERED;
            return 0;
        }
    }
    DIAG_LOG(DBG_LOG_ERROR, "RegCmd: %s fail, max support cmd num: %u", copy.pszCmd, DBG_MAX_CMD_NUM);
    return -1;
}

// Blocks until running uses end. A handler must not unregister its own command: runCommand keeps a
// use on the entry until the handler returns, so the wait would never finish.
void unRegCmd(CmdTable &table, const char *name)
{
    if (name == nullptr || name[0] == '\0') {
        return;
    }
    if (!agentStarted()) {
        DIAG_LOG(DBG_LOG_ERROR, "Agent is not init");
        return;
    }
    char key[DBG_CMD_NAME_LEN] = {};
    strncpy(key, name, DBG_CMD_NAME_LEN - 1);
    diag_strToLower(key);
    CmdEntry *entry = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_agent.tableLock);
        entry = findEntry(table, key);
        // A second call for a name already being taken out returns at once, without waiting for
        // the first.
        if (entry == nullptr || entry->state.load() != ENTRY_REGISTERED) {
            return;
        }
        entry->state = ENTRY_UNREGISTERING;
    }
    // Commands already running on the entry finish first.
    while (entry->users.load() != 0) {
        // Slept without the table lock, so other commands can still be looked up and registered
        // meanwhile.
        ZULT_msleep(kUnregisterPollMs);
    }
    std::lock_guard<std::mutex> lock(g_agent.tableLock);
    entry->info = DbgCmdRegInfo{};
    entry->state = ENTRY_FREE;
}

// The built-in "help": lists the table, or describes the commands named by -c.
int innerHelp(void *context, int argc, char **argv)
{
    auto *t = static_cast<CmdThread *>(context);
    CmdTable &table = tableOf(*t);
    if (argc <= 1) {
        DBG_PrintBuf("<command>        <description>\n");
        std::lock_guard<std::mutex> lock(g_agent.tableLock);
        for (CmdEntry &e : table) {
            if (e.state.load() == ENTRY_REGISTERED) {
                DBG_PrintBuf(" %-16s %s\n", e.info.pszCmd, e.info.description);
            }
        }
        return 0;
    }
    DbgOptState state{};
    int c;
    // Each further -c describes another command; an unknown name is reported and the loop goes on.
    while ((c = DBG_GetOpt(argc, argv, "c:", &state)) != -1) {
        if (c != 'c' || state.optarg == nullptr) {
            DBG_PrintBuf("Error help:\nUsage: help [-c command[*]]\n");
            continue;
        }
        diag_strToLower(state.optarg);
        // The use keeps the record in place while its help callback runs, without holding the
        // table lock during foreign code.
        CmdEntry *entry = acquireEntry(table, state.optarg, true);
        if (entry == nullptr) {
            DBG_PrintBuf("Error help: command `%s` not found\n", state.optarg);
            continue;
        }
        DBG_PrintBuf("NAME\n        %s - %s\n\n", entry->info.pszCmd, entry->info.description);
        if (entry->info.help != nullptr) {
            entry->info.help(entry->info.pszCmd, 1);
        }
        releaseEntry(entry);
    }
    return 0;
}

}  // namespace

CmdTable &tableOf(const CmdThread &t)
{
    return t.cmd.head.msgOption == DIAG_CMD_CONSOLE ? g_agent.console : g_agent.cli;
}

CmdEntry *acquireEntry(CmdTable &table, const char *name, bool registeredOnly)
{
    std::lock_guard<std::mutex> lock(g_agent.tableLock);
    CmdEntry *entry = findEntry(table, name);
    if (entry == nullptr || (registeredOnly && entry->state.load() != ENTRY_REGISTERED)) {
        return nullptr;
    }
    // Raised under the lock that unRegCmd needs to mark the entry, so a use taken before the mark
    // is seen by its wait.
    ++entry->users;
    return entry;
}

void releaseEntry(CmdEntry *entry)
{
    if (entry != nullptr) {
        --entry->users;
    }
}

// The built-in table is tried first; a result of 1 passes the name on to the registered commands.
// If the arguments can't be split, nothing runs.
void runCommand(CmdThread &t)
{
    static const DiagInnerCmd innerTable[] = {
        {"help", "show help information", &innerHelp},
        {nullptr, nullptr, nullptr},
    };
    t.lastCmdMs = diag_getmillisec();
    if (diag_getArgs(&t.cmd, &t.args, DIAG_MAX_ARGS) == 0 &&
        diag_executeAsInnerCmd(&t, innerTable, t.args.argc, t.args.argv) == 1) {
        diag_strToLower(t.args.argv[0]);
        // Entries being taken out are accepted here, so such a command ends without output instead
        // of being reported as not found.
        CmdEntry *entry = acquireEntry(tableOf(t), t.args.argv[0], false);
        if (entry == nullptr) {
            DBG_PrintBuf("Error: command `%s` not found.\n", t.args.argv[0]);
        } else {
            if (entry->state.load() == ENTRY_REGISTERED) {
                entry->info.fnCmd(t.args.argc, t.args.argv);
            }
            releaseEntry(entry);
        }
    }
    // Reached on every path, since the client waits for this message; it also sends what is left
    // in the output buffer.
    sendCmdDone(t);
}

}  // namespace diag

extern "C" {

int DBG_RegCmd(const DbgCmdRegInfo *info) { return diag::regCmd(diag::g_agent.console, info); }

void DBG_UnRegCmd(const char *name) { diag::unRegCmd(diag::g_agent.console, name); }

int DBG_RegCmdToCLI(const DbgCmdRegInfo *info) { return diag::regCmd(diag::g_agent.cli, info); }

void DBG_UnRegCmdToCLI(const char *name) { diag::unRegCmd(diag::g_agent.cli, name); }

}
