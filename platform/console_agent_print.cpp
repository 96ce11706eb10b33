// Output and input of console commands, and the small helpers handlers use.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "platform/console_agent_core.h"
#include "platform/console_log.h"
#include "platform/console_seam.h"
#include "platform/numeric.h"

namespace diag {

namespace {

constexpr u32 kPromptMaxLen = 127;

// Rebuilds the thread's single outgoing message. The client id comes from the command being run,
// which ties the output to its sender; callers fill in length and data afterwards.
void initOut(CmdThread &t, u8 type, u8 option)
{
    diag_initMsgHead(&t.send.head);
    t.send.head.msgType = type;
    t.send.head.msgOption = option;
    t.send.head.clientid = t.cmd.head.clientid;
    t.send.head.agentid = g_agent.agentId.load();
}

// The calling thread's record when it may print; logs why not otherwise.
CmdThread *printContext(const char *what, const char *format)
{
    if (!agentStarted()) {
        DIAG_LOG(DBG_LOG_ERROR, "%s: Agent is not init", what);
        return nullptr;
    }
    CmdThread *t = currentCmdThread();
    if (t == nullptr) {
        DIAG_LOG(DBG_LOG_ERROR, "Invalid diagnose context: %s", format != nullptr ? format : "");
    }
    return t;
}

// Formats at most 1023 characters and sends them as one output message.
void printNow(CmdThread &t, const char *format, va_list ap)
{
    char text[DIAG_MSG_MAX_DATA_LEN];
    int n = vsnprintf(text, sizeof(text), format, ap);
    if (n < 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose vsnprintf_s fail ret(%d)", n);
        return;
    }
    // vsnprintf returns the length the whole text would have had, so n is too large for a cut
    // text: 2000 characters give n = 2000 but only 1023 are in the buffer. strlen counts what is
    // really there. An empty result sends nothing.
    if (text[0] != '\0' && sendData(t, text, static_cast<u32>(strlen(text))) != 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose socket send fail");
    }
}

void printText(CmdThread &t, const char *format, ...) __attribute__((format(printf, 2, 3)));
void printText(CmdThread &t, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    printNow(t, format, ap);
    va_end(ap);
}

}  // namespace

// Splits the data into messages of at most kMaxTextLen bytes; a full buffer of 32767 bytes takes
// 33, the last with 31. A failed chunk turns the result into -1, but the remaining chunks are
// still sent.
int sendData(CmdThread &t, const char *data, u32 length)
{
    int result = 0;
    for (u32 done = 0; done < length;) {
        u32 chunk = std::min(length - done, kMaxTextLen);
        initOut(t, DIAG_MSG_DATA, DIAG_DATA_AGENT);
        t.send.head.dataLen = static_cast<u16>(chunk);
        memcpy(t.send.data, data + done, chunk);
        if (diag_sendSocket(g_agent.socket, &g_agent.server, &t.send) != 0) {
            result = -1;
        }
        done += chunk;
    }
    return result;
}

void flushOutput(CmdThread &t)
{
    if (t.outLen != 0 && sendData(t, t.out, t.outLen) != 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose socket send fail while flush buffer");
    }
    // Emptied even when sending failed: the text is lost, but the buffer has room again.
    t.outLen = 0;
    t.out[0] = '\0';
}

void sendCmdDone(CmdThread &t)
{
    // Buffered text must go out before the end message, because a client that stops reading there
    // would miss it.
    flushOutput(t);
    initOut(t, DIAG_MSG_COMMAND, DIAG_CMD_DONE);
    t.send.head.dataLen = 0;
    if (diag_sendSocket(g_agent.socket, &t.from, &t.send) != 0) {
        DIAG_LOG(DBG_LOG_ERROR, "normal cmd done send failed");
    }
}

}  // namespace diag

using diag::CmdThread;

extern "C" {

void DBG_Print(const char *format, ...)
{
    CmdThread *t = diag::printContext("DBG_Print", format);
    if (t == nullptr || format == nullptr) {
        return;
    }
    // Text from earlier DBG_PrintBuf calls goes first, which keeps the order of writing. An empty
    // format therefore acts as a plain flush.
    diag::flushOutput(*t);
    if (format[0] == '\0') {
        return;
    }
    va_list ap;
    va_start(ap, format);
    diag::printNow(*t, format, ap);
    va_end(ap);
}

// Appends to the thread's buffer and sends nothing itself; the text leaves with the next
// DBG_Print, DBG_SendBuf or DBG_GetInput, or at the end of the command. A full buffer is not
// flushed here.
void DBG_PrintBuf(const char *format, ...)
{
    if (!diag::agentStarted()) {
        DIAG_LOG(DBG_LOG_ERROR, "DBG_PrintBuf: Agent is not init");
        return;
    }
    CmdThread *t = diag::currentCmdThread();
    if (t == nullptr) {
        DIAG_LOG(DBG_LOG_ERROR, "DBG_PrintBuf: pCmdThrd is null");
        return;
    }
    if (format == nullptr) {
        return;
    }
    // Characters that still fit, with one byte kept for the terminator. An empty buffer has room
    // for 32767; once they are used, room is 0 and even a single character is refused. outLen
    // never exceeds 32767, so the subtraction can't wrap.
    u32 room = diag::kOutputBufLen - 1 - t->outLen;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(t->out + t->outLen, room + 1, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<u32>(n) > room) {
        // vsnprintf has already written the part that fitted; ending the string at the old length
        // hides it.
        t->out[t->outLen] = '\0';  // the text is dropped whole
        DIAG_LOG(DBG_LOG_ERROR, "DBG_PrintBuf failed: not enough free buffer");
        return;
    }
    t->outLen += static_cast<u32>(n);
}

// Sends the bytes as they are, zero bytes included, with no formatting.
void DBG_SendBuf(const void *data, int length)
{
    if (data == nullptr || length <= 0) {
        return;
    }
    if (!diag::agentStarted()) {
        DIAG_LOG(DBG_LOG_ERROR, "SendBuf: Agent is not init");
        return;
    }
    CmdThread *t = diag::currentCmdThread();
    if (t == nullptr) {
        DIAG_LOG(DBG_LOG_ERROR, "SendBuf in invalid diagnose context");
        return;
    }
    diag::flushOutput(*t);  // keep the order of what the command wrote
    if (diag::sendData(*t, static_cast<const char *>(data), static_cast<u32>(length)) != 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose socket send fail");
    }
}

// A null or empty format is allowed and shows the usage alone.
void DBG_ShowUsageAndErrMsg(const char *format, ...)
{
    CmdThread *t = diag::printContext("DBG_ShowUsageAndErrMsg", format);
    if (t == nullptr) {
        return;
    }
    diag::flushOutput(*t);
    bool hasMessage = format != nullptr && format[0] != '\0';
    if (hasMessage) {
        va_list ap;
        va_start(ap, format);
        diag::printNow(*t, format, ap);
        va_end(ap);
    }
    const char *name = t->args.argc > 0 ? t->args.argv[0] : "";
    // runCommand has already lower-cased argv[0], so it matches the table. This use comes on top
    // of the one runCommand holds. If the command is being unregistered while it runs, the lookup
    // fails and "not found" is printed.
    diag::CmdEntry *entry = diag::acquireEntry(diag::tableOf(*t), name, true);
    if (entry == nullptr) {
        diag::printText(*t, "Error: command `%s` not found.", name);
        return;
    }
    if (entry->info.help != nullptr) {
        diag::printText(*t, "%s", hasMessage ? "\nUsage: " : "Usage: ");
        entry->info.help(entry->info.pszCmd, 0);
        // The callback may have used DBG_PrintBuf; without this flush its text would follow the
        // closing hint, which is sent directly.
        diag::flushOutput(*t);
    }
    diag::printText(*t, "\nTry `help -c %s` for more information\n", entry->info.pszCmd);
    diag::releaseEntry(entry);
}

// Sends the prompt and blocks the command thread until an answer is stored in its record or the
// wait time is over. On -1 the caller's buffer is left untouched.
int DBG_GetInput(const char *prompt, char *input, u32 length)
{
    if (prompt == nullptr || input == nullptr) {
        DIAG_LOG(DBG_LOG_ERROR, "The param v_szPrompt: %p or v_szInput: %p is NULL", static_cast<const void *>(prompt),
                 static_cast<void *>(input));
        return -1;
    }
    // Looking one past the limit is enough to tell 127 characters, accepted, from 128, refused.
    size_t promptLen = strnlen(prompt, diag::kPromptMaxLen + 1);
    if (promptLen > diag::kPromptMaxLen) {
        DIAG_LOG(DBG_LOG_ERROR, "The v_szPrompt param's len: %d is wrong.", static_cast<int>(strlen(prompt)));
        return -1;
    }
    // Room for at least one character and the terminator.
    if (length < 2) {
        DIAG_LOG(DBG_LOG_ERROR, "Invalid input len: %u", length);
        return -1;
    }
    if (!diag::agentStarted()) {
        DIAG_LOG(DBG_LOG_ERROR, "DBG_GetInput: Agent is not init");
        return -1;
    }
    CmdThread *t = diag::currentCmdThread();
    if (t == nullptr) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose is not in diagnose context");
        return -1;
    }
    u32 status = t->slotState.load();
    if (status != diag::CMD_RUNNING) {
        DIAG_LOG(DBG_LOG_ERROR, "Client status is wrong(%d).", static_cast<int>(status));
        return -1;
    }
    diag::flushOutput(*t);  // what the command printed comes before its question
    {
        std::lock_guard<std::mutex> lock(t->inputLock);
        // Cleared, and the state changed, before the prompt is sent: an old answer can't be taken
        // for the new one, and a quick reply already finds the thread waiting.
        t->hasInput = false;
        t->slotState = diag::CMD_WAIT_INPUT;
    }
    diag::initOut(*t, DIAG_MSG_PROMPT, DIAG_PROMPT_ASK);
    t->send.head.dataLen = static_cast<u16>(promptLen);
    memcpy(t->send.data, prompt, promptLen);
    // A failed send is only logged; the wait still runs, so the handler normally gets its -1 after
    // the full wait time.
    if (diag_sendSocket(diag::g_agent.socket, &diag::g_agent.server, &t->send) != 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose socket send fail");
    }
    std::unique_lock<std::mutex> lock(t->inputLock);
    // The predicate covers spurious wake-ups and an answer that arrived before the wait began.
    bool got = t->inputReady.wait_for(lock, std::chrono::milliseconds(diag_getInputWaitMs()),
                                      [t] { return t->hasInput; });
    // Restored on timeout too, or the next DBG_GetInput of this command would be refused.
    t->slotState = diag::CMD_RUNNING;
    if (!got) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose get input failed , errno(%d).", ETIMEDOUT);
        return -1;
    }
    // Bounded by the stored answer, the caller's buffer and the 64-byte input field. With length
    // 16 a 24-character answer gives min(24, 15) = 15 characters plus the terminator.
    size_t n = std::min<size_t>(strnlen(t->input, diag::kInputLen), std::min<u32>(length, diag::kInputLen) - 1);
    memcpy(input, t->input, n);
    input[n] = '\0';
    return 0;
}

// The handler keeps running after this, and runCommand sends another end message when it returns.
void DBG_AgtSyncStatus(void)
{
    CmdThread *t = diag::printContext("DBG_AgtSyncStatus", "");
    if (t != nullptr) {
        diag::sendCmdDone(*t);
    }
}

void DBG_PrintMemContext(const void *address, u32 length)
{
    if (address == nullptr || length == 0) {
        DBG_Print("Input incorrect address or len, addr = 0x%p, len = %u\n", address, length);
        return;
    }
    if (length > DBG_PRINT_MEM_MAX_LEN) {
        DBG_Print("length %u too long, must <= 4160 \n", length);
        return;
    }
    const auto *bytes = static_cast<const u8 *>(address);
    // 256 bytes still give 16 lines of 16; 300 bytes give 10 lines of 32.
    u32 perLine = length > 256 ? 32 : 16;
    for (u32 line = 0; line < length; line += perLine) {
        DBG_PrintBuf("%04xh: ", line);
        for (u32 i = 0; i < perLine; ++i) {
            if (line + i < length) {
                DBG_PrintBuf("%02x ", bytes[line + i]);
            } else {
                // As wide as one "%02x " item, so the text column of a short last line stays
                // aligned.
                DBG_PrintBuf("   ");
            }
            // Adds a gap after the 17th byte, so it appears only in 32-byte lines.
            if (i == 16) {
                DBG_PrintBuf(" ");
            }
        }
        DBG_PrintBuf("; ");
        for (u32 i = 0; i < perLine && line + i < length; ++i) {
            u8 c = bytes[line + i];
            // The space character shows as a dot, like control bytes and those from 0x80 up.
            DBG_PrintBuf("%c", c > 0x20 && c < 0x80 ? static_cast<char>(c) : '.');
        }
        // Flushes the collected line first, then sends the line break as a message of its own.
        DBG_Print("\n");
    }
}

void DBG_SetOpt(u32 *mask, int letter)
{
    if (mask != nullptr && letter >= 'a' && letter <= 'z') {
        *mask |= 1u << (letter - 'a');
    }
}

// Returns the bit itself, not 1: 'c' gives 4 when set. Compare the result with zero.
u32 DBG_TestOpt(u32 mask, int letter)
{
    if (letter < 'a' || letter > 'z') {
        return 0;
    }
    return mask & (1u << (letter - 'a'));
}

// The text is checked before it is converted, so "12a" is refused and *value keeps its old
// content.
int DBG_GetParamU64(const char *text, u64 *value)
{
    if (text == nullptr || value == nullptr) {
        DIAG_LOG(DBG_LOG_ERROR, "null pointer, pszParam(%p), pullData(%p).", static_cast<const void *>(text),
                 static_cast<void *>(value));
        return -1;
    }
    if (ZULT_IsUnsignedNumbericStr(text) != 0) {
        return -1;
    }
    *value = ZULT_StrToU64(text);
    return 0;
}

// Keeps the low 32 bits of a larger number: 0x100000005 gives 5.
int DBG_GetParamU32(const char *text, u32 *value)
{
    if (text == nullptr || value == nullptr) {
        DIAG_LOG(DBG_LOG_ERROR, "null pointer, pszParam(%p), puiData(%p).", static_cast<const void *>(text),
                 static_cast<void *>(value));
        return -1;
    }
    u64 wide = 0;
    if (DBG_GetParamU64(text, &wide) != 0) {
        return -1;
    }
    *value = static_cast<u32>(wide);
    return 0;
}

int DBG_GetParamPointer(const char *text, void **pointer)
{
    if (text == nullptr || pointer == nullptr) {
        DIAG_LOG(DBG_LOG_ERROR, "null pointer, pszParam(%p), ppPointer(%p).\n", static_cast<const void *>(text),
                 static_cast<void *>(pointer));
        return -1;
    }
    u64 wide = 0;
    if (DBG_GetParamU64(text, &wide) != 0) {
        return -1;
    }
    *pointer = reinterpret_cast<void *>(static_cast<uintptr_t>(wide));
    return 0;
}

}
