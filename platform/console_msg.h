// Debug console message layer: the datagram format shared by the console server,
// the agents inside processes and the command-line client, its checksum, and the
// socket, send, receive, login and dispatch routines they all use.
//
// A datagram is a 24-byte head followed by at most 1024 data bytes. The head is
// written field by field in little-endian order:
//   0 u8 msgType   1 u8 msgOption   2 u8 version (1)   3 u8 unused
//   4 u16 dataLen  6 u16 headLen (24)
//   8 u32 clientid 12 u32 agentid   16 u32 magic       20 u32 crc32
// crc32 is the CRC-32C of the head (with crc32 = 0) and the data.
#ifndef VORN_PLATFORM_CONSOLE_MSG_H
#define VORN_PLATFORM_CONSOLE_MSG_H

#include <netinet/in.h>

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DIAG_MODULE_ID 1023u
#define DIAG_MSG_MAGIC 0x46576798u
#define DIAG_MSG_VERSION 1u
#define DIAG_MSG_HEAD_LEN 24u
#define DIAG_MSG_MAX_DATA_LEN 1024u
#define DIAG_MSG_MAX_LEN (DIAG_MSG_HEAD_LEN + DIAG_MSG_MAX_DATA_LEN)
#define DIAG_SERVER_PORT 6002
#define DIAG_MAX_ARGS 128u
#define DIAG_INNER_CMD_NAME_LEN 20u

// msgType
enum {
    DIAG_MSG_CONTROL = 0,
    DIAG_MSG_COMMAND = 1,
    DIAG_MSG_DATA = 2,
    DIAG_MSG_ALIVE = 3,
    DIAG_MSG_PROMPT = 4,
    DIAG_MSG_UNSET = 5,
};

// msgOption of control messages
enum {
    DIAG_CTRL_CLIENT_LOGIN = 0,
    DIAG_CTRL_AGENT_LOGIN = 1,
    DIAG_CTRL_CLIENT_LOGOUT = 2,
    DIAG_CTRL_AGENT_LOGOUT = 3,
    DIAG_CTRL_LOGIN_OK = 4,
    DIAG_CTRL_LOGIN_REFUSED = 5,
    DIAG_CTRL_LOGOUT_ACK = 7,
    DIAG_CTRL_ATTACH_DONE = 8,
    DIAG_CTRL_ATTACH_FAIL = 9,
};

// msgOption of command, data, alive and prompt messages
enum {
    DIAG_CMD_CONSOLE = 0,    // run from the agent's console command table
    DIAG_CMD_CLI = 1,        // run from the agent's command-line-interface table
    DIAG_CMD_DONE = 2,       // command finished
    DIAG_DATA_AGENT = 1,     // output of an agent's command
    DIAG_DATA_SERVER = 2,    // output of a server command
    DIAG_ALIVE_CLIENT = 0,
    DIAG_ALIVE_AGENT = 1,
    DIAG_PROMPT_ANSWER = 0,  // the operator's answer, client to agent
    DIAG_PROMPT_ASK = 1,     // the prompt text, agent to client
};

typedef struct DiagMsgHead {
    u8 msgType;
    u8 msgOption;
    u8 version;
    u8 unused;
    u16 dataLen;
    u16 headLen;
    u32 clientid;
    u32 agentid;
    u32 magic;
    u32 crc32;
} DiagMsgHead;

// A message in memory: its head and data, with one byte more than the largest
// data so that a receiver can always terminate text right after the data.
typedef struct DiagMsg {
    DiagMsgHead head;
    char data[DIAG_MSG_MAX_DATA_LEN + 1];
} DiagMsg;

// Arguments split out of a message's data; argv points into the message.
typedef struct DiagArgs {
    s32 argc;
    char *argv[DIAG_MAX_ARGS];
} DiagArgs;

typedef int (*DiagInnerCmdHandler)(void *context, int argc, char **argv);
// Rows of a built-in command table, ended by a row whose handler is null.
typedef struct DiagInnerCmd {
    const char *name;
    const char *description;
    DiagInnerCmdHandler handler;
} DiagInnerCmd;

typedef int (*DiagMsgHandler)(void *context, DiagMsg *message, const struct sockaddr_in *from);
// Rows of a dispatch table by msgType, ended by a row whose handler is null.
typedef struct DiagMsgHandlerRow {
    u8 msgType;
    DiagMsgHandler handler;
} DiagMsgHandlerRow;

// CRC-32C: initial value 0xFFFFFFFF, result complemented (crc32c of the platform).
u32 diag_createCrc32(const void *data, int length);
// Continues a running value without the initial and final steps; a null pointer
// or a length of 0 or less returns crc unchanged.
u32 diagCrc32cContinue(u32 crc, const void *data, int length);
u32 diagCrc32cContinueSoft(u32 crc, const void *data, int length);

void diag_initMsgHead(DiagMsgHead *head);
void diag_printMsgHead(const DiagMsgHead *head);

// Writes the message's head and data into wire (at least DIAG_MSG_MAX_LEN bytes)
// as they travel, crc32 included as it stands; the number of bytes, or 0 when
// dataLen is above 1024.
u32 diag_encodeMsg(const DiagMsg *message, u8 *wire);
// Sets message->head.crc32 to the checksum of the encoded head and data; -1 when
// dataLen is above 1024.
int diag_sealMsg(DiagMsg *message);

// Results of diag_checkMsg.
enum {
    DIAG_CHECK_OK = 0,
    DIAG_CHECK_BAD_LENGTH = 1,  // shorter than the head or longer than 1048 bytes
    DIAG_CHECK_BAD_MAGIC = 2,
    DIAG_CHECK_TRUNCATED = 3,   // fewer data bytes than dataLen, or a wrong head length
    DIAG_CHECK_BAD_CRC = 4,
};
// Checks a received datagram of length bytes and decodes it into out; the data is
// terminated right after dataLen bytes only once the checksum has matched.
int diag_checkMsg(const u8 *wire, u32 length, DiagMsg *out);

int diag_initSocketAddr(struct sockaddr_in *address, int port);
// A UDP socket (close-on-exec) bound to 127.0.0.1:port (0: ephemeral) with 1 ms
// send and receive time-outs and a 64 KiB receive buffer. 0 or -1.
int diag_initSocket(int *socketFd, int port);
int diag_setSocketOpt(int socketFd);
// The local port a socket is bound to, or -1.
int diag_getLocalPort(int socketFd);
// Seals and sends a message: three tries 100 ms apart; -1 only when all failed.
int diag_sendSocket(int socketFd, const struct sockaddr_in *to, DiagMsg *message);
// Receives one checked message (up to 100 attempts of about 1 ms each). 0 with the
// message and its sender, or -1.
int diag_recvSocket(int socketFd, struct sockaddr_in *from, DiagMsg *buffer, int reportIdle);
int diag_isSocketAddrEqual(const struct sockaddr_in *a, const struct sockaddr_in *b);
// 0 when accepted (answer in reply), 5 when refused, -1 without a valid answer.
int diag_login(int socketFd, const struct sockaddr_in *server, DiagMsg *request, DiagMsg *reply);
int diag_logout(int socketFd, const struct sockaddr_in *server, DiagMsg *request);
int diag_handleSocketMsg(void *context, const DiagMsgHandlerRow *table, DiagMsg *message,
                         const struct sockaddr_in *from);
// Splits the data at NUL bytes; -1 when there are more than capacity - 1 arguments.
int diag_getArgs(DiagMsg *message, DiagArgs *args, u32 capacity);
// Runs the row whose name equals argv[0] in its first 20 characters: its result,
// 1 when no row matches, -1 when argc is below 1.
int diag_executeAsInnerCmd(void *context, const DiagInnerCmd *table, int argc, char **argv);
u64 diag_getmillisec(void);
void diag_strToLower(char *text);

#ifdef __cplusplus
}
#endif

#endif
