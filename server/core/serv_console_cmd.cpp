/*
 * Runs the sub-commands of the console command "vorn" and collects their output. Enabled table
 * rows are copied into a linked list, where vornDiagCmdHanle looks up the name it is given.
 * Handlers write lines with vornDiagPrint into one shared buffer, and vornDiagFlush sends it to
 * the console or to a test's sink. The list and the buffer have no lock, so their users must not
 * run at the same time; the simulated upgrade state has its own lock and flag.
 */
#include "server/core/serv_console_cmd.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "server/proto/vorn_log.h"
#include "server/core/serv_console_seam.h"
#include "server/core/vorn_context.h"
#include "server/core/vorn_list.h"

// The third field is the enabled flag. Both rows have 0, so vornDiagCmdReg skips them and the list
// stays empty.
const VornDbgCmdFrm s_dbgCmdFrmTbl[2] = {
    {"help", vornDiagCmdShowHelp, 0, "show all command help info"},
    {"simulate_online_upgrade", vornDiagCmdSimulateOnlineUpgrade, 0,
     "simulate_online_upgrade  {on/off} {src_version}"},
};

namespace {
// Holds its own copies of name and help, so the table row need not outlive the registration.
struct VornDbgCmdNode {
    list_head link;
    char name[VORN_DBG_CMD_NAME_LEN];
    VornDbgCmdFunc handler;
    char help[VORN_DBG_CMD_HELP_LEN];
};

struct VornDbgCmdList {
    list_head head;
    u32 count;
    VornDbgCmdList()
    {
        INIT_LIST_HEAD(&head);
        count = 0;
    }
};
VornDbgCmdList s_dbgCmdList;

char s_dbgBuf[VORN_DIAG_BUF_LEN];
size_t s_dbgBufLen = 0;
// Null means the output goes to the console.
std::atomic<VornDiagSinkFn> s_diagSink{nullptr};

std::atomic<bool> g_isSimulateUpgrade{false};
// Guards the version text only; the flag is atomic, so it can be read without the lock.
std::mutex s_simuLock;
char g_simuUpgradeSrcVersion[128];

VornDbgCmdNode *findCmd(const char *name)
{
    for (list_head *p = s_dbgCmdList.head.next; p != &s_dbgCmdList.head; p = p->next) {
        auto *node = list_entry(p, VornDbgCmdNode, link);
        if (strcmp(node->name, name) == 0) {
            return node;
        }
    }
    return nullptr;
}

void clearRegistry()
{
    while (!list_empty(&s_dbgCmdList.head)) {
        list_head *p = s_dbgCmdList.head.next;
        // Unlinked before it is freed, because unlinking still reads the node's own links.
        list_del(p);
        free(list_entry(p, VornDbgCmdNode, link));
    }
    s_dbgCmdList.count = 0;
}

// Cuts the text to fit and always terminates it: a 128-byte target keeps at most 127 characters. A
// null source gives an empty text; destSize must be at least 1.
void copyBounded(char *dest, size_t destSize, const char *src)
{
    size_t n = src == nullptr ? 0 : strnlen(src, destSize - 1);
    if (n > 0) {
        memcpy(dest, src, n);
    }
    dest[n] = '\0';
}
}  // namespace

void vornDiagSendToConsole(const char *text);

void setVornDiagSinkForTest(VornDiagSinkFn sink) { s_diagSink.store(sink); }

void vornDiagClearBuf()
{
    s_dbgBufLen = 0;
    s_dbgBuf[0] = '\0';
}

void vornDiagClearCmdList() { clearRegistry(); }

void resetVornDiagForTest()
{
    clearRegistry();
    vornDiagClearBuf();
    g_isSimulateUpgrade.store(false);
    std::lock_guard<std::mutex> guard(s_simuLock);
    memset(g_simuUpgradeSrcVersion, 0, sizeof(g_simuUpgradeSrcVersion));
}

u32 getVornDiagCmdNum() { return s_dbgCmdList.count; }

// Stops at the first bad row, duplicate or failed allocation and returns -1; rows added before it
// stay registered.
s32 vornDiagCmdReg(const VornDbgCmdFrm *rows, u16 count)
{
    if (rows == nullptr) {
        VORN_LOG_ERR("VORN_DEBUG_FRAME: Assert fail: (%s)", "NULL != cmdList");
        return -1;
    }
    if (count == 0) {
        VORN_LOG_ERR("VORN_DEBUG_FRAME: Assert fail: (%s)", "0 != cmdNum");
        return -1;
    }
    for (u16 i = 0; i < count; i++) {
        const VornDbgCmdFrm &row = rows[i];
        if (row.name == nullptr || row.handler == nullptr) {
            VORN_LOG_ERR("VORN_DEBUG_FRAME: input debug command invalid");
            return -1;
        }
        // Skipped before the duplicate check, so a disabled row cannot clash with a registered
        // name.
        if (row.enabled != 1) {
            continue;
        }
        if (findCmd(row.name) != nullptr) {
            VORN_LOG_ERR("VORN_DEBUG_FRAME: cmd(%s) is exist already", row.name);
            return -1;
        }
        auto *node = static_cast<VornDbgCmdNode *>(allocVornMem((s32)sizeof(VornDbgCmdNode)));
        if (node == nullptr) {
            VORN_LOG_ERR("VORN_DEBUG_FRAME: alloc mem fail for dbg cmd node");
            return -1;
        }
        copyBounded(node->name, sizeof(node->name), row.name);
        node->handler = row.handler;
        copyBounded(node->help, sizeof(node->help), row.help);
        list_add_tail(&node->link, &s_dbgCmdList.head);
        s_dbgCmdList.count++;
    }
    return 0;
}

// Names that are not registered are passed over without an error, so a table with disabled rows
// can be given whole.
s32 vornDiagCmdUnreg(const VornDbgCmdFrm *rows, u16 count)
{
    if (rows == nullptr) {
        VORN_LOG_ERR("VORN_DEBUG_FRAME: Assert fail: (%s)", "NULL != cmdList");
        return -1;
    }
    if (count == 0) {
        VORN_LOG_ERR("VORN_DEBUG_FRAME: Assert fail: (%s)", "0 != cmdNum");
        return -1;
    }
    for (u16 i = 0; i < count; i++) {
        if (rows[i].name == nullptr) {
            continue;
        }
        VornDbgCmdNode *node = findCmd(rows[i].name);
        if (node != nullptr) {
            list_del(&node->link);
            free(node);
            s_dbgCmdList.count--;
        }
    }
    return 0;
}

// Sends the buffer as one string and empties it. An empty buffer sends nothing, so the sink is not
// called for it.
void vornDiagFlush()
{
    if (s_dbgBufLen == 0) {
        return;
    }
    VornDiagSinkFn sink = s_diagSink.load();
    if (sink != nullptr) {
        sink(s_dbgBuf);
    } else {
        vornDiagSendToConsole(s_dbgBuf);
    }
    s_dbgBufLen = 0;
    s_dbgBuf[0] = '\0';
}

// Adds one line and its newline to the buffer; nothing is shown until a flush. Text that formats
// to nothing adds no line at all.
void vornDiagPrint(const char *format, ...)
{
    char line[VORN_DIAG_BUF_LEN];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, 998, format, ap);
    va_end(ap);
    if (n <= 0) {
        return;
    }
    // vsnprintf returns the untruncated length, so the real one is measured. A longer text is cut
    // to 997 characters, which makes 998 with the newline.
    size_t len = strnlen(line, 997);
    line[len++] = '\n';
    line[len] = '\0';
    // Flushing before the append keeps a line whole instead of splitting it between two outputs.
    // One byte is reserved for the terminator.
    if (s_dbgBufLen + len > VORN_DIAG_BUF_LEN - 1) {
        vornDiagFlush();
    }
    // The extra byte is the terminator, which keeps the buffer a valid string after each line.
    memcpy(s_dbgBuf + s_dbgBufLen, line, len + 1);
    s_dbgBufLen += len;
}

namespace {

// A sub-command of the shipped table that this build leaves disabled.
const VornDbgCmdFrm *disabledRow(const char *name)
{
    for (const VornDbgCmdFrm &row : s_dbgCmdFrmTbl) {
        if (row.enabled != 1 && strcmp(row.name, name) == 0) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace

// Only fills the buffer; the caller has to flush.
int vornDiagCmdShowHelp(int, char **)
{
    // An operator must always see an answer: with no sub-command enabled the
    // list names the ones that exist, says they are disabled and how one is
    // enabled, instead of staying silent.
    if (s_dbgCmdList.count == 0) {
        vornDiagPrint("  no vorn sub-command is enabled in this build; the server has these, disabled:");
        for (const VornDbgCmdFrm &row : s_dbgCmdFrmTbl) {
            vornDiagPrint("  %-24s %s", row.name, row.help);
        }
        vornDiagPrint("  a sub-command is enabled by setting its row's enabled field to 1 in the server's");
        vornDiagPrint("  sub-command table (s_dbgCmdFrmTbl) and building the server again");
        return 0;
    }
    for (list_head *p = s_dbgCmdList.head.next; p != &s_dbgCmdList.head; p = p->next) {
        auto *node = list_entry(p, VornDbgCmdNode, link);
        vornDiagPrint("  %-16s %s", node->name, node->help);
    }
    return 0;
}

// Here argv[0] is the console command and argv[1] the sub-command. The handler gets the array
// moved by one, so its own argv[0] is the sub-command's name and its parameters start at argv[1].
// The handler's result is ignored, and the flush at the end shows whatever was printed.
int vornDiagCmdHanle(int argc, char **argv)
{
    VornDbgCmdNode *node = (argc > 1 && argv != nullptr && argv[1] != nullptr) ? findCmd(argv[1]) : nullptr;
    if (node != nullptr && node->handler != nullptr) {
        (void)node->handler(argc - 1, argv + 1);
    } else {
        const bool named = argc > 1 && argv != nullptr && argv[1] != nullptr;
        // Asking for the help list is answered by it, enabled or not.
        if (named && strcmp(argv[1], "help") != 0) {
            vornDiagPrint(disabledRow(argv[1]) != nullptr ? "  vorn sub-command \"%s\" is disabled in this build"
                                                          : "  vorn sub-command \"%s\" is unknown or not enabled",
                          argv[1]);
        }
        (void)vornDiagCmdShowHelp(0, nullptr);
    }
    vornDiagFlush();
    return 0;
}

void vornDiagCmdHelp(const char *name, u32 verbose)
{
    if (verbose != 0) {
        (void)vornDiagCmdShowHelp(0, nullptr);
    } else {
        vornDiagPrint("  %s cmd para1, para2, ...", name == nullptr ? "" : name);
    }
    vornDiagFlush();
}

// Takes "off", or "on" with a source version; "on" alone is answered as invalid. The return value
// is 0 in each case, so only the printed text tells them apart.
int vornDiagCmdSimulateOnlineUpgrade(int argc, char **argv)
{
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
        vornDiagPrint("Invalid para");
        return 0;
    }
    if (strncmp(argv[1], "off", 3) == 0) {
        {
            std::lock_guard<std::mutex> guard(s_simuLock);
            memset(g_simuUpgradeSrcVersion, 0, sizeof(g_simuUpgradeSrcVersion));
        }
        g_isSimulateUpgrade.store(false);
        VORN_LOG_ERR("VORN_DEBUG_FRAME: Simulate upgrade off");
        vornDiagPrint("Simulate upgrade off");
        return 0;
    }
    if (strncmp(argv[1], "on", 2) == 0 && argc >= 3 && argv[2] != nullptr) {
        // A private copy lets the log and the print run outside the lock without reading a version
        // that is being changed.
        char copy[sizeof(g_simuUpgradeSrcVersion)];
        {
            std::lock_guard<std::mutex> guard(s_simuLock);
            copyBounded(g_simuUpgradeSrcVersion, sizeof(g_simuUpgradeSrcVersion), argv[2]);
            memcpy(copy, g_simuUpgradeSrcVersion, sizeof(copy));
        }
        // Set after the version is stored, so the flag does not announce a version that is not
        // there yet.
        g_isSimulateUpgrade.store(true);
        VORN_LOG_ERR("VORN_DEBUG_FRAME: Simulate upgrade ON,src:%s", copy);
        vornDiagPrint("Simulate upgrade ON,src:%s", copy);
        return 0;
    }
    vornDiagPrint("Invalid para");
    return 0;
}

bool isSimulateOnlineUpgrade() { return g_isSimulateUpgrade.load(); }

// Copies the stored version, at most size bytes, without a terminator; the caller has to provide
// that. With no version stored nothing is written and the result is still 0.
s32 setSimulateOnlineUpgradeSrcVer(char *buffer, u32 size)
{
    if (buffer == nullptr) {
        VORN_LOG_ERR("VORN_DEBUG_FRAME: NULL ptr");
        return -1;
    }
    std::lock_guard<std::mutex> guard(s_simuLock);
    size_t n = strnlen(g_simuUpgradeSrcVersion, sizeof(g_simuUpgradeSrcVersion));
    if (n > size) {
        n = size;
    }
    memcpy(buffer, g_simuUpgradeSrcVersion, n);
    return 0;
}

// Both calls have nothing to do and report success.
s32 regVornServTp() { return 0; }
s32 unRegVornServTp() { return 0; }
