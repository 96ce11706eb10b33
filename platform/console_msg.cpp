/*
 * Carries small checked messages over UDP sockets bound to the loopback address. Sending seals a
 * message, encodes it into a byte buffer and retries the send; receiving waits for a datagram,
 * checks it and decodes it into the caller's message. Login and logout are built on those two
 * paths, while a received message can go on to a handler table, be split into arguments and be run
 * from a command table. The code keeps no state of its own between calls: sockets, messages and
 * tables belong to the caller.
 */
#include "platform/console_msg.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "platform/byte_order.h"
#include "platform/clock.h"
#include "platform/console_log.h"
#include "platform/crc32c.h"
#include "platform/numeric.h"

namespace {

// Tries nest: a login or logout makes up to two calls to the send routine, and each of those makes
// up to three sends, so six sends can go out before the caller sees a failure.
constexpr int kSendTries = 3;
constexpr int kRecvAttempts = 100;
constexpr int kLoginTries = 2;
constexpr int kLogoutTries = 2;
constexpr u32 kFailPauseMs = 100;
constexpr int kSocketTimeoutUs = 1000;
constexpr int kRecvBufferBytes = 65536;

// Fields are placed one at a time so that neither struct padding nor the host's byte order reaches
// the wire. The offsets must stay in step with decodeHead, and p must have room for 24 bytes.
void encodeHead(const DiagMsgHead &h, u8 *p)
{
    p[0] = h.msgType;
    p[1] = h.msgOption;
    p[2] = h.version;
    p[3] = h.unused;
    putU16(p + 4, h.dataLen);
    putU16(p + 6, h.headLen);
    putU32(p + 8, h.clientid);
    putU32(p + 12, h.agentid);
    putU32(p + 16, h.magic);
    putU32(p + 20, h.crc32);
}

void decodeHead(const u8 *p, DiagMsgHead &h)
{
    h.msgType = p[0];
    h.msgOption = p[1];
    h.version = p[2];
    h.unused = p[3];
    h.dataLen = getU16(p + 4);
    h.headLen = getU16(p + 6);
    h.clientid = getU32(p + 8);
    h.agentid = getU32(p + 12);
    h.magic = getU32(p + 16);
    h.crc32 = getU32(p + 20);
}

// Checksum of the bytes as they travel, with the crc32 field taken as 0.
u32 wireCrc(u8 *wire, u32 length)
{
    putU32(wire + 20, 0);
    return diag_createCrc32(wire, static_cast<int>(length));
}

void pauseMs(u32 ms) { ZULT_msleep(ms); }

// The monotonic clock does not jump when the wall clock is set, so deadlines built on it hold.
// Seconds are widened before the multiplication; 2 s and 5999999 ns give 2005, the fraction being
// cut off.
s64 monotonicMs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<s64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Whether a datagram (or an error to report) waits on the socket within
// waitMs. A quiet socket is waited on in one sleep rather than in one
// receive time-out per attempt: the console server and every agent listen
// all the time, and a wake-up each millisecond costs an idle node more than
// all its real work.
bool datagramWithin(int socketFd, s64 waitMs)
{
    struct pollfd p = {socketFd, POLLIN, 0};
    for (;;) {
        // A negative time-out would make poll wait without limit, so a deadline already passed
        // becomes 0, which only looks at what is queued.
        int n = poll(&p, 1, static_cast<int>(waitMs < 0 ? 0 : waitMs));
        if (n >= 0) {
            return n > 0;
        }
        // A signal interrupting the wait is not an error of the socket, so the wait starts again.
        if (errno != EINTR) {
            return true;  // the receive itself reports the error
        }
    }
}

// us must stay below 1000000, because nanosleep rejects a nanosecond part of a full second or
// more; 500 becomes 500000 ns.
void pauseUs(long us)
{
    struct timespec ts = {0, us * 1000};
    nanosleep(&ts, nullptr);
}

}  // namespace

extern "C" {

// The length test comes before the cast: a negative length turned into u32 would become a huge
// byte count.
u32 diagCrc32cContinueSoft(u32 crc, const void *data, int length)
{
    // The table loop of the platform's CRC-32C: the same polynomial and table.
    return length <= 0 ? crc : crc32cContinue(crc, data, static_cast<u32>(length));
}

u32 diagCrc32cContinue(u32 crc, const void *data, int length)
{
    return diagCrc32cContinueSoft(crc, data, length);
}

// With no bytes to cover, the start value passes through unchanged and its complement, 0, is the
// result.
u32 diag_createCrc32(const void *data, int length)
{
    return ~diagCrc32cContinue(0xFFFFFFFFu, data, length);
}

void diag_initMsgHead(DiagMsgHead *head)
{
    if (head == nullptr) {
        return;
    }
    *head = DiagMsgHead{};
    // The type is set explicitly because the zeroed head would otherwise read as DIAG_MSG_CONTROL,
    // which is 0. Data length, ids and checksum stay 0 for the caller to fill in.
    head->msgType = DIAG_MSG_UNSET;
    head->version = DIAG_MSG_VERSION;
    head->headLen = DIAG_MSG_HEAD_LEN;
    head->magic = DIAG_MSG_MAGIC;
}

void diag_printMsgHead(const DiagMsgHead *head)
{
    if (head == nullptr) {
        return;
    }
    DIAG_LOG(DBG_LOG_INFO, "Diagnose msg head print: pMsgHead(%p),msgType(%u),msgOption(%u),version(%u).",
             static_cast<const void *>(head), head->msgType, head->msgOption, head->version);
    DIAG_LOG(DBG_LOG_INFO, "Diagnose msg head print: unused(%u),dataLen(%u),headLen(%u).", head->unused,
             head->dataLen, head->headLen);
    DIAG_LOG(DBG_LOG_INFO, "Diagnose msg head print: clientid(%u),agentid(%u),magic(%u),crc32(%u).",
             head->clientid, head->agentid, head->magic, head->crc32);
}

// A return of 0 can only mean failure, since even a message without data takes 24 bytes; 5 data
// bytes give 29. The head length is forced in a local copy, so the caller's message is left as it
// was.
u32 diag_encodeMsg(const DiagMsg *message, u8 *wire)
{
    if (message == nullptr || wire == nullptr || message->head.dataLen > DIAG_MSG_MAX_DATA_LEN) {
        return 0;
    }
    DiagMsgHead head = message->head;
    head.headLen = DIAG_MSG_HEAD_LEN;
    encodeHead(head, wire);
    memcpy(wire + DIAG_MSG_HEAD_LEN, message->data, message->head.dataLen);
    return DIAG_MSG_HEAD_LEN + message->head.dataLen;
}

// Encodes into a scratch buffer just to sum the bytes as they will travel. Any later change to the
// head or data makes the stored checksum stale, so sealing has to be the last step before the
// final encoding. The message pointer must not be null.
int diag_sealMsg(DiagMsg *message)
{
    u8 wire[DIAG_MSG_MAX_LEN];
    message->head.crc32 = 0;
    u32 length = diag_encodeMsg(message, wire);
    if (length == 0) {
        return -1;
    }
    message->head.headLen = DIAG_MSG_HEAD_LEN;
    message->head.crc32 = wireCrc(wire, length);
    return 0;
}

// The order of checks matters: the length must cover a head before the head is decoded, and
// dataLen must fit what arrived before it sizes a copy. With dataLen 10, at least 34 bytes are
// needed; bytes beyond those are ignored and not summed. out is written only when the result is
// DIAG_CHECK_OK.
int diag_checkMsg(const u8 *wire, u32 length, DiagMsg *out)
{
    if (length < DIAG_MSG_HEAD_LEN || length > DIAG_MSG_MAX_LEN) {
        DIAG_LOG(DBG_LOG_INFO, "Diagnose socket recvfrom fail recvLen<%d> errno<%d>.", static_cast<int>(length),
                 errno);
        return DIAG_CHECK_BAD_LENGTH;
    }
    DiagMsgHead head;
    decodeHead(wire, head);
    if (head.magic != DIAG_MSG_MAGIC) {
        DIAG_LOG(DBG_LOG_INFO, "Diagnose socket recvfrom fail magic<0x%x> dataLen<%d>.", head.magic,
                 static_cast<int>(head.dataLen));
        return DIAG_CHECK_BAD_MAGIC;
    }
    // Every length the sender claims is checked against what arrived before use.
    if (head.dataLen > DIAG_MSG_MAX_DATA_LEN || DIAG_MSG_HEAD_LEN + head.dataLen > length ||
        head.headLen != DIAG_MSG_HEAD_LEN) {
        DIAG_LOG(DBG_LOG_INFO, "Diagnose socket recvfrom fail dataLen<%d> recvLen<%d>.",
                 static_cast<int>(head.dataLen), static_cast<int>(length));
        return DIAG_CHECK_TRUNCATED;
    }
    // The checksum routine clears the crc32 bytes, and wire is const, so it works on a copy. The
    // sender's value was already decoded into head.
    u8 copy[DIAG_MSG_MAX_LEN];
    u32 covered = DIAG_MSG_HEAD_LEN + head.dataLen;
    memcpy(copy, wire, covered);
    u32 checkCrc = wireCrc(copy, covered);
    if (checkCrc != head.crc32) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose recv msg check crc fail,checkCrc(%u),originCrc(%u).", checkCrc,
                 head.crc32);
        diag_printMsgHead(&head);
        return DIAG_CHECK_BAD_CRC;
    }
    // The text is terminated only now that the checksum has been taken over the
    // data as it came; the buffer has room for a terminator after 1024 bytes.
    out->head = head;
    memcpy(out->data, wire + DIAG_MSG_HEAD_LEN, head.dataLen);
    out->data[head.dataLen] = '\0';
    return DIAG_CHECK_OK;
}

int diag_initSocketAddr(struct sockaddr_in *address, int port)
{
    if (address == nullptr) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose memset sockaddr_in fail.");
        return -1;
    }
    memset(address, 0, sizeof(*address));
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address->sin_port = htons(static_cast<u16>(port));
    return 0;
}

// The receive time-out still matters although receivers poll first: a datagram reported as ready
// can be gone by the time it is read, and the call must then return instead of blocking.
int diag_setSocketOpt(int socketFd)
{
    struct timeval tv = {0, kSocketTimeoutUs};
    if (setsockopt(socketFd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0 ||
        setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) != 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose set socket timeout fail.");
        return -1;
    }
    int size = kRecvBufferBytes;
    if (setsockopt(socketFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose set socket buffer size fail.");
        return -1;
    }
    return 0;
}

// The descriptor is handed over only once binding and options have succeeded, and the caller then
// owns it. On failure it is closed here and *socketFd is left untouched.
int diag_initSocket(int *socketFd, int port)
{
    if (socketFd == nullptr) {
        return -1;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose create socket fail, errno(%d).", errno);
        return -1;
    }
    struct sockaddr_in local;
    if (diag_initSocketAddr(&local, port) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&local), sizeof(local)) != 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose can not bind to local address, errno(%d).", errno);
        close(fd);
        return -1;
    }
    if (diag_setSocketOpt(fd) != 0) {
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose set socket option fail.");
        close(fd);
        return -1;
    }
    *socketFd = fd;
    return 0;
}

// Needed after binding to port 0, where the system picks the number and the caller has no other
// way here to learn it.
int diag_getLocalPort(int socketFd)
{
    struct sockaddr_in local;
    socklen_t length = sizeof(local);
    if (getsockname(socketFd, reinterpret_cast<struct sockaddr *>(&local), &length) != 0) {
        return -1;
    }
    return ntohs(local.sin_port);
}

// Seals the caller's message in place, changing its crc32 and headLen, then encodes again because
// the first encoding was made before the checksum was known. The same bytes are used for each try.
int diag_sendSocket(int socketFd, const struct sockaddr_in *to, DiagMsg *message)
{
    if (to == nullptr || message == nullptr || diag_sealMsg(message) != 0) {
        return -1;
    }
    u8 wire[DIAG_MSG_MAX_LEN];
    u32 length = diag_encodeMsg(message, wire);
    int failCnt = 0;
    bool sent = false;
    for (int i = 0; i < kSendTries && !sent; ++i) {
        ssize_t n = sendto(socketFd, wire, length, 0, reinterpret_cast<const struct sockaddr *>(to), sizeof(*to));
        if (n == static_cast<ssize_t>(length)) {
            sent = true;
            break;
        }
        ++failCnt;
        DIAG_LOG(DBG_LOG_INFO, "Diagnose socket<%d> sendto failCnt<%d> errno<%d>.", socketFd, failCnt, errno);
        // No pause follows the last try, so three failures cost two pauses, 200 ms together.
        if (i + 1 < kSendTries) {
            pauseMs(kFailPauseMs);
        }
    }
    pauseUs(500);
    return sent ? 0 : -1;
}

// On failure buffer keeps its former content, though from may already name the sender of a
// rejected datagram. A quiet socket makes the call last about 200 ms: 100 ms of waiting and the
// closing pause.
int diag_recvSocket(int socketFd, struct sockaddr_in *from, DiagMsg *buffer, int reportIdle)
{
    if (from == nullptr || buffer == nullptr) {
        return -1;
    }
    u8 wire[DIAG_MSG_MAX_LEN + 1];  // one byte more shows an over-long datagram
    int failCnt = 0;
    // The attempts together wait as long as their receive time-outs would.
    const s64 deadline = monotonicMs() + kRecvAttempts * kSocketTimeoutUs / 1000;
    for (int attempt = 0; attempt < kRecvAttempts; ++attempt) {
        if (!datagramWithin(socketFd, deadline - monotonicMs())) {
            // Counts the attempts not made as failed, as if each had timed out: quiet after 3
            // rejected datagrams gives 3 + 97 = 100. Setting errno to EAGAIN makes the log line
            // read the same way.
            failCnt += kRecvAttempts - attempt;
            errno = EAGAIN;
            break;
        }
        socklen_t fromLen = sizeof(*from);
        ssize_t n = recvfrom(socketFd, wire, sizeof(wire), 0, reinterpret_cast<struct sockaddr *>(from), &fromLen);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                ++failCnt;
                continue;
            }
            DIAG_LOG(DBG_LOG_INFO, "Diagnose socket recvfrom fail errno<%d>.", errno);
            pauseMs(kFailPauseMs);
            return -1;
        }
        int check = diag_checkMsg(wire, static_cast<u32>(n), buffer);
        if (check == DIAG_CHECK_OK) {
            return 0;
        }
        // A checksum mismatch ends the call at once and without a pause, whereas a datagram with a
        // bad length or magic just uses up one attempt and the next is read.
        if (check == DIAG_CHECK_BAD_CRC) {
            return -1;
        }
        ++failCnt;
    }
    // Callers that poll in a loop can pass 0 to keep idle rounds out of the log.
    if (reportIdle != 0) {
        DIAG_LOG(DBG_LOG_INFO, "Diagnose socket recvfrom failCnt<%d> errno<%d>.", failCnt, errno);
    }
    pauseMs(kFailPauseMs);
    return -1;
}

// Returns 0 for equal, like strcmp, so the result must not be used as a truth value. Both sides
// are in network byte order and need no conversion.
int diag_isSocketAddrEqual(const struct sockaddr_in *a, const struct sockaddr_in *b)
{
    if (a == nullptr || b == nullptr) {
        return -1;
    }
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port ? 0 : -1;
}

// A send failure, silence, an answer from another address or an unexpected type or option each use
// up one of the two tries. reply is overwritten by each message that passes the check, so its
// content means something only when the result is 0 or 5.
int diag_login(int socketFd, const struct sockaddr_in *server, DiagMsg *request, DiagMsg *reply)
{
    if (server == nullptr || request == nullptr || reply == nullptr) {
        return -1;
    }
    for (int failCnt = 1; failCnt <= kLoginTries; ++failCnt) {
        if (diag_sendSocket(socketFd, server, request) != 0) {
            DIAG_LOG(DBG_LOG_ERROR, "Diagnose send login failCnt<%d>.", failCnt);
            continue;
        }
        struct sockaddr_in from;
        if (diag_recvSocket(socketFd, &from, reply, 1) != 0) {
            DIAG_LOG(DBG_LOG_ERROR, "Diagnose recev failCnt<%d>.", failCnt);
            continue;
        }
        if (diag_isSocketAddrEqual(&from, server) != 0) {
            DIAG_LOG(DBG_LOG_ERROR, "Diagnose recev addr error, failCnt<%d>.", failCnt);
            continue;
        }
        if (reply->head.msgType != DIAG_MSG_CONTROL) {
            DIAG_LOG(DBG_LOG_ERROR, "Diagnose msgType<%d> is wrong, failCnt<%d>.", reply->head.msgType, failCnt);
            continue;
        }
        if (reply->head.msgOption == DIAG_CTRL_LOGIN_OK) {
            return 0;
        }
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose Login failCnt<%d> msgOption<%d>", failCnt, reply->head.msgOption);
        // A refusal is a definite answer, so it ends the login without a second try.
        if (reply->head.msgOption == DIAG_CTRL_LOGIN_REFUSED) {
            return DIAG_CTRL_LOGIN_REFUSED;
        }
    }
    DIAG_LOG(DBG_LOG_ERROR, "Diagnose Login failCnt<%d>.", kLoginTries);
    return -1;
}

// Success means the datagram was handed to the socket; no acknowledgement is awaited.
int diag_logout(int socketFd, const struct sockaddr_in *server, DiagMsg *request)
{
    if (server == nullptr || request == nullptr) {
        return -1;
    }
    for (int failCnt = 1; failCnt <= kLogoutTries; ++failCnt) {
        if (diag_sendSocket(socketFd, server, request) == 0) {
            return 0;
        }
        DIAG_LOG(DBG_LOG_ERROR, "Diagnose Logout failCnt<%d> errno<%d>.", failCnt, errno);
    }
    DIAG_LOG(DBG_LOG_ERROR, "Diagnose Logout failCnt<%d>.", kLogoutTries);
    return -1;
}

// The first row with a matching type wins and its handler's result is passed on, so -1 may come
// from the handler as well as from a missing row.
int diag_handleSocketMsg(void *context, const DiagMsgHandlerRow *table, DiagMsg *message,
                         const struct sockaddr_in *from)
{
    if (table == nullptr || message == nullptr) {
        return -1;
    }
    for (const DiagMsgHandlerRow *row = table; row->handler != nullptr; ++row) {
        if (row->msgType == message->head.msgType) {
            return row->handler(context, message, from);
        }
    }
    return -1;
}

// The pointers in args refer to message->data, so the message must outlive them and must not be
// reused for receiving meanwhile. Empty data succeeds with argc 0, which diag_executeAsInnerCmd
// then answers with -1.
int diag_getArgs(DiagMsg *message, DiagArgs *args, u32 capacity)
{
    if (message == nullptr || args == nullptr || capacity == 0 || capacity > DIAG_MAX_ARGS) {
        return -1;
    }
    u32 dataLen = message->head.dataLen > DIAG_MSG_MAX_DATA_LEN ? DIAG_MSG_MAX_DATA_LEN : message->head.dataLen;
    // Ends the last argument when the sender did not. The clamp above keeps the write inside the
    // array, at index 1024 at most.
    message->data[dataLen] = '\0';
    int argc = 0;
    for (u32 i = 0; i < dataLen; ++i) {
        // An argument starts at index 0 and after each NUL. The five bytes of ls, NUL, -l give
        // arguments at 0 and 3; two NULs in a row give an empty argument, while a single trailing
        // NUL adds none.
        if (i != 0 && message->data[i - 1] != '\0') {
            continue;
        }
        // One slot is kept for the closing null pointer, so a capacity of 128 admits 127
        // arguments. On overflow the list is emptied rather than cut short, so no command runs
        // with missing arguments.
        if (static_cast<u32>(argc) + 1 >= capacity) {
            DIAG_LOG(DBG_LOG_ERROR, "input cmd has too much argc<%d>", argc + 1);
            args->argc = 0;
            args->argv[0] = nullptr;
            return -1;
        }
        args->argv[argc++] = &message->data[i];
    }
    args->argc = argc;
    args->argv[argc] = nullptr;
    return 0;
}

// Names that agree in their first 20 characters count as the same, and the earlier row wins. A
// handler that itself returns 1 cannot be told apart from an unknown command.
int diag_executeAsInnerCmd(void *context, const DiagInnerCmd *table, int argc, char **argv)
{
    if (argc < 1 || argv == nullptr || argv[0] == nullptr || table == nullptr) {
        return -1;
    }
    for (const DiagInnerCmd *row = table; row->handler != nullptr; ++row) {
        if (strncmp(row->name, argv[0], DIAG_INNER_CMD_NAME_LEN) == 0) {
            return row->handler(context, argc, argv);
        }
    }
    return 1;
}

u64 diag_getmillisec(void) { return ZULT_GetMilliSecond(); }

void diag_strToLower(char *text) { ZULT_StrToLower(text); }

}  // extern "C"
