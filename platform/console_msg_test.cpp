/*
 * Checks the debug console's message layer from the inside out: checksum, byte layout, acceptance
 * of datagrams, argument splitting and dispatch, then real exchanges over loopback sockets.
 * makeMsg builds an unsealed message and wireOf turns it into the bytes a peer would receive,
 * which the tests compare or damage on purpose. The socket tests share the ConsoleSockets fixture,
 * whose two sockets get system-chosen ports, so they can run beside other tests. The login tests
 * add a thread that plays the answering side.
 */
#include "platform/console_msg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/crc32c.h"

namespace {

// The length is not checked before the copy, so callers must stay within msg.data; the longest
// text used here is 1024 bytes. The checksum field is left for diag_sealMsg.
DiagMsg makeMsg(u8 type, u8 option, const std::string &data)
{
    DiagMsg msg{};
    diag_initMsgHead(&msg.head);
    msg.head.msgType = type;
    msg.head.msgOption = option;
    msg.head.dataLen = static_cast<u16>(data.size());
    memcpy(msg.data, data.data(), data.size());
    return msg;
}

// The bytes of a sealed message as they travel.
std::vector<u8> wireOf(DiagMsg msg)
{
    // The message came in by value, so sealing leaves the caller's copy unsealed. EXPECT is used
    // because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(diag_sealMsg(&msg), 0);
    std::vector<u8> wire(DIAG_MSG_MAX_LEN);
    u32 n = diag_encodeMsg(&msg, wire.data());
    // The buffer starts at the largest message size and is cut to the bytes the encoder wrote, so
    // wire.size() is the exact datagram length.
    wire.resize(n);
    return wire;
}

u32 le32(const std::vector<u8> &w, size_t at)
{
    // A u8 is promoted to int before a shift, so the top byte is cast to u32 first: 0x80 moved up
    // by 24 would otherwise land in the sign bit.
    return w[at] | (w[at + 1] << 8) | (w[at + 2] << 16) | (static_cast<u32>(w[at + 3]) << 24);
}

TEST(ConsoleCrc, MatchesThePlatformCrc32c)
{
    const char *check = "123456789";
    // 0xE3069283 is the published CRC-32C check value for the text "123456789".
    EXPECT_EQ(diag_createCrc32(check, 9), 0xE3069283u);
    std::string text = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(diag_createCrc32(text.data(), static_cast<int>(text.size())),
              crc32c(text.data(), static_cast<u32>(text.size())));
    // The running form takes and returns the raw state: it starts at all ones, and the caller does
    // the final inversion. Splitting the text after 10 bytes must give the same result as one
    // pass.
    u32 running = diagCrc32cContinue(0xFFFFFFFFu, text.data(), 10);
    running = diagCrc32cContinue(running, text.data() + 10, static_cast<int>(text.size()) - 10);
    EXPECT_EQ(~running, crc32c(text.data(), static_cast<u32>(text.size())));
    // No data, whether a null pointer or a length of 0, leaves the running state as it was.
    EXPECT_EQ(diagCrc32cContinue(0x1234u, nullptr, 5), 0x1234u);
    EXPECT_EQ(diagCrc32cContinue(0x1234u, text.data(), 0), 0x1234u);
}

TEST(ConsoleMsgHead, FreshHeadAndItsBytesOnTheWire)
{
    DiagMsgHead head;
    // Junk in each byte first, so that a field diag_initMsgHead forgets to set shows up as 0xAB
    // instead of an accidental zero.
    memset(&head, 0xAB, sizeof(head));
    diag_initMsgHead(&head);
    EXPECT_EQ(head.msgType, DIAG_MSG_UNSET);
    EXPECT_EQ(head.msgOption, 0);
    EXPECT_EQ(head.version, 1);
    EXPECT_EQ(head.dataLen, 0);
    EXPECT_EQ(head.headLen, 24);
    EXPECT_EQ(head.clientid, 0u);
    EXPECT_EQ(head.agentid, 0u);
    EXPECT_EQ(head.magic, 0x46576798u);
    EXPECT_EQ(head.crc32, 0u);

    DiagMsg msg = makeMsg(DIAG_MSG_PROMPT, DIAG_PROMPT_ASK, "abc");
    // A value other than 0 proves that this byte is carried over as it stands instead of being
    // cleared.
    msg.head.unused = 7;
    msg.head.clientid = 0x11223344u;
    msg.head.agentid = 0x55667788u;
    std::vector<u8> wire = wireOf(msg);
    // 24 head bytes plus the 3 bytes of "abc".
    ASSERT_EQ(wire.size(), 27u);
    // Type, option, version and the unused byte come first, then dataLen and headLen as two bytes
    // each, then both ids and the magic, low byte first: clientid 0x11223344 travels as 44 33 22
    // 11. The checksum at offset 20 is left out and compared below.
    const u8 expectHead[] = {4, 1, 1, 7, 3, 0, 24, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,
                             0x98, 0x67, 0x57, 0x46};
    EXPECT_EQ(0, memcmp(wire.data(), expectHead, sizeof(expectHead)));
    EXPECT_EQ(std::string(wire.begin() + 24, wire.end()), "abc");
    // The checksum covers the head with its own field zeroed, and the data.
    std::vector<u8> zeroed = wire;
    memset(zeroed.data() + 20, 0, 4);
    EXPECT_EQ(le32(wire, 20), crc32c(zeroed.data(), static_cast<u32>(zeroed.size())));
}

TEST(ConsoleMsgCheck, AcceptsEveryDataLengthUpToTheLimitAndTerminatesAfterIt)
{
    // The lengths sit at both ends of the range: an empty message, and the values around the limit
    // of 1024, where writing the terminator could overwrite the last data byte.
    for (size_t len : {size_t{0}, size_t{1}, size_t{1022}, size_t{1023}, size_t{1024}}) {
        std::string data(len, 'x');
        if (len > 0) {
            data[len - 1] = 'z';  // the last byte must survive the terminator
        }
        std::vector<u8> wire = wireOf(makeMsg(DIAG_MSG_DATA, DIAG_DATA_AGENT, data));
        DiagMsg out;
        // With 0x5A behind the data, a missing terminator makes the string read from out.data
        // longer than the text sent.
        memset(&out, 0x5A, sizeof(out));
        ASSERT_EQ(diag_checkMsg(wire.data(), static_cast<u32>(wire.size()), &out), DIAG_CHECK_OK) << len;
        EXPECT_EQ(out.head.dataLen, len);
        EXPECT_EQ(std::string(out.data), data) << len;
    }
}

TEST(ConsoleMsgCheck, RefusesBrokenDatagrams)
{
    // The length 5 is given because the constructor would otherwise stop at the NUL inside the
    // literal and keep only "ls".
    const std::vector<u8> good = wireOf(makeMsg(DIAG_MSG_COMMAND, DIAG_CMD_CONSOLE, std::string("ls\0-a", 5)));
    struct Case {
        const char *what;
        std::vector<u8> wire;
        int expect;
    };
    std::vector<Case> cases;
    // 23 bytes, one short of the 24-byte head.
    cases.push_back({"shorter than the head", std::vector<u8>(good.begin(), good.begin() + 23),
                     DIAG_CHECK_BAD_LENGTH});
    cases.push_back({"longer than the largest message", std::vector<u8>(DIAG_MSG_MAX_LEN + 1, 0),
                     DIAG_CHECK_BAD_LENGTH});
    {
        std::vector<u8> w = good;
        // Byte 16 is the lowest byte of the magic. The checksum no longer fits either, so this
        // result also shows that the magic is tested before the checksum.
        w[16] ^= 1;
        cases.push_back({"wrong magic", w, DIAG_CHECK_BAD_MAGIC});
    }
    {
        // dataLen says 10, only 9 data bytes arrive.
        std::vector<u8> w = wireOf(makeMsg(DIAG_MSG_DATA, DIAG_DATA_AGENT, "0123456789"));
        w.pop_back();
        cases.push_back({"one data byte missing", w, DIAG_CHECK_TRUNCATED});
    }
    {
        std::vector<u8> w(DIAG_MSG_MAX_LEN, 'a');
        // The genuine head keeps the magic valid, so the check gets as far as the length. Bytes 4
        // and 5 then read 0x01 + 0x04 * 256 = 1025.
        memcpy(w.data(), good.data(), 24);
        w[4] = 0x01;  // dataLen 1025
        w[5] = 0x04;
        cases.push_back({"data length above the limit", w, DIAG_CHECK_TRUNCATED});
    }
    {
        std::vector<u8> w = good;
        // Byte 6 is the low byte of headLen, which must be exactly 24.
        w[6] = 25;
        cases.push_back({"wrong head length", w, DIAG_CHECK_TRUNCATED});
    }
    {
        std::vector<u8> w = good;
        // Data byte 3 is the '-' of "-a". The lengths still agree, so only the checksum can notice
        // the change.
        w[24 + 3] ^= 0x20;
        cases.push_back({"changed data byte", w, DIAG_CHECK_BAD_CRC});
    }
    {
        std::vector<u8> w = good;
        // Byte 8 belongs to clientid: the checksum protects the head as well as the data.
        w[8] ^= 0x01;
        cases.push_back({"changed client id", w, DIAG_CHECK_BAD_CRC});
    }
    for (const Case &c : cases) {
        DiagMsg out{};
        EXPECT_EQ(diag_checkMsg(c.wire.data(), static_cast<u32>(c.wire.size()), &out), c.expect) << c.what;
    }
    DiagMsg out{};
    // The untouched message passes, so each refusal above comes from the one change made in its
    // case.
    EXPECT_EQ(diag_checkMsg(good.data(), static_cast<u32>(good.size()), &out), DIAG_CHECK_OK);
}

TEST(ConsoleArgs, SplitsAtNulBytes)
{
    struct Case {
        std::string data;
        std::vector<std::string> args;
    };
    // A NUL ends an argument, so one at the very end adds nothing and a missing last one is
    // tolerated. Two in a row enclose an empty argument, and empty data gives no arguments at all.
    const Case cases[] = {
        {std::string("ls\0-a\0", 6), {"ls", "-a"}},
        {std::string("ls\0-a", 5), {"ls", "-a"}},
        {std::string("a\0\0b", 4), {"a", "", "b"}},
        {"help", {"help"}},
        {"", {}},
    };
    for (const Case &c : cases) {
        DiagMsg msg = makeMsg(DIAG_MSG_COMMAND, DIAG_CMD_CONSOLE, c.data);
        DiagArgs args;
        ASSERT_EQ(diag_getArgs(&msg, &args, DIAG_MAX_ARGS), 0);
        ASSERT_EQ(args.argc, static_cast<s32>(c.args.size()));
        for (size_t i = 0; i < c.args.size(); ++i) {
            EXPECT_EQ(std::string(args.argv[i]), c.args[i]);
        }
        // The list ends in a null pointer, as main's argv does.
        EXPECT_EQ(args.argv[args.argc], nullptr);
    }
}

TEST(ConsoleArgs, AtMostCapacityLessOneArguments)
{
    // Each argument takes two bytes, the letter and its NUL, so 128 of them fill 256 bytes and
    // stay well inside the data limit.
    auto manyArgs = [](int n) {
        std::string data;
        for (int i = 0; i < n; ++i) {
            data += "a";
            data.push_back('\0');
        }
        return makeMsg(DIAG_MSG_COMMAND, DIAG_CMD_CONSOLE, data);
    };
    DiagArgs args;
    DiagMsg fits = manyArgs(127);
    // A capacity of 128 counts the closing null entry, so 127 arguments fit exactly and argv[127]
    // is the null. One more is refused as a whole instead of being cut.
    ASSERT_EQ(diag_getArgs(&fits, &args, 128), 0);
    EXPECT_EQ(args.argc, 127);
    EXPECT_EQ(args.argv[127], nullptr);
    DiagMsg tooMany = manyArgs(128);
    EXPECT_EQ(diag_getArgs(&tooMany, &args, 128), -1);
}

int recordName(void *context, int argc, char **argv)
{
    *static_cast<std::string *>(context) = argv[0];
    // Adding 40 keeps the handler's result apart from 1 and -1, which diag_executeAsInnerCmd
    // returns itself: one argument gives 41, two give 42.
    return argc + 40;
}

TEST(ConsoleInnerCmd, FirstTwentyCharactersDecide)
{
    const DiagInnerCmd table[] = {
        {"abcdefghijklmnopqrstuvwxyz", "long", recordName},
        {"ls", "short", recordName},
        {nullptr, nullptr, nullptr},
    };
    std::string seen;
    // The first 20 letters, a to t, equal those of the table's long name; the difference starts at
    // the 21st. The handler still receives the name as typed.
    char sameStart[] = "abcdefghijklmnopqrstXXXX";
    char *argv1[] = {sameStart, nullptr};
    EXPECT_EQ(diag_executeAsInnerCmd(&seen, table, 1, argv1), 41);
    EXPECT_EQ(seen, sameStart);
    char ls[] = "ls";
    char arg[] = "-a";
    char *argv2[] = {ls, arg, nullptr};
    EXPECT_EQ(diag_executeAsInnerCmd(&seen, table, 2, argv2), 42);
    // A longer name must not match the shorter "ls". Result 1 means that no row matched, which the
    // server takes as a sign to pass the command to the attached agent; no arguments at all gives
    // -1.
    char other[] = "lsx";
    char *argv3[] = {other, nullptr};
    EXPECT_EQ(diag_executeAsInnerCmd(&seen, table, 1, argv3), 1);
    EXPECT_EQ(diag_executeAsInnerCmd(&seen, table, 0, argv3), -1);
}

int handlerOf3(void *, DiagMsg *, const struct sockaddr_in *) { return 33; }
int handlerOf1(void *, DiagMsg *, const struct sockaddr_in *) { return 11; }

TEST(ConsoleDispatch, ByMessageType)
{
    // The row with type 0 and no handler ends the table. A type without a row, like the prompt
    // below, yields -1.
    const DiagMsgHandlerRow table[] = {{1, handlerOf1}, {3, handlerOf3}, {0, nullptr}};
    DiagMsg msg = makeMsg(DIAG_MSG_ALIVE, 0, "");
    EXPECT_EQ(diag_handleSocketMsg(nullptr, table, &msg, nullptr), 33);
    msg.head.msgType = DIAG_MSG_COMMAND;
    EXPECT_EQ(diag_handleSocketMsg(nullptr, table, &msg, nullptr), 11);
    msg.head.msgType = DIAG_MSG_PROMPT;
    EXPECT_EQ(diag_handleSocketMsg(nullptr, table, &msg, nullptr), -1);
}

TEST(ConsoleString, LowerCaseInPlace)
{
    char text[] = "AttACH 12";
    diag_strToLower(text);
    EXPECT_STREQ(text, "attach 12");
    // A null text must be accepted and do nothing.
    diag_strToLower(nullptr);
}

// Two bound loopback sockets for exchanges between test threads.
class ConsoleSockets : public ::testing::Test {
protected:
    // Port 0 lets the system choose a free port, so each address can be built only after its
    // socket is bound and the port read back.
    void SetUp() override
    {
        ASSERT_EQ(diag_initSocket(&m_a, 0), 0);
        ASSERT_EQ(diag_initSocket(&m_b, 0), 0);
        ASSERT_EQ(diag_initSocketAddr(&m_addrA, diag_getLocalPort(m_a)), 0);
        ASSERT_EQ(diag_initSocketAddr(&m_addrB, diag_getLocalPort(m_b)), 0);
    }
    void TearDown() override
    {
        close(m_a);
        close(m_b);
    }
    // Sends the bytes exactly as given, with no sealing on the way, so a damaged datagram arrives
    // as damaged as the test made it.
    void sendRaw(int from, const sockaddr_in &to, const std::vector<u8> &wire)
    {
        ASSERT_EQ(sendto(from, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to)),
                  static_cast<ssize_t>(wire.size()));
    }
    int m_a = -1;
    int m_b = -1;
    sockaddr_in m_addrA{};
    sockaddr_in m_addrB{};
};

TEST_F(ConsoleSockets, DescriptorIsCloseOnExec)
{
    int flags = fcntl(m_a, F_GETFD);
    // Without this flag a program started by exec would inherit the socket and keep its port
    // occupied.
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

TEST_F(ConsoleSockets, SendAndReceiveACheckedMessage)
{
    DiagMsg msg = makeMsg(DIAG_MSG_DATA, DIAG_DATA_SERVER, "hello");
    msg.head.clientid = 99;
    ASSERT_EQ(diag_sendSocket(m_a, &m_addrB, &msg), 0);
    DiagMsg got;
    sockaddr_in from{};
    ASSERT_EQ(diag_recvSocket(m_b, &from, &got, 0), 0);
    EXPECT_EQ(diag_isSocketAddrEqual(&from, &m_addrA), 0);
    // The comparison returns 0 for equal addresses and -1 for different ones, so it must not be
    // read as a boolean.
    EXPECT_EQ(diag_isSocketAddrEqual(&from, &m_addrB), -1);
    EXPECT_STREQ(got.data, "hello");
    EXPECT_EQ(got.head.clientid, 99u);
    EXPECT_EQ(got.head.msgOption, DIAG_DATA_SERVER);
}

TEST_F(ConsoleSockets, TruncatedDatagramIsSkippedAndAFaultyChecksumEndsTheReceive)
{
    std::vector<u8> good = wireOf(makeMsg(DIAG_MSG_DATA, DIAG_DATA_AGENT, "0123456789"));
    // The head still announces 10 data bytes but only 9 arrive. One receive call must pass over
    // this datagram and return the good one queued behind it.
    std::vector<u8> truncated(good.begin(), good.end() - 1);
    sendRaw(m_a, m_addrB, truncated);
    sendRaw(m_a, m_addrB, good);
    DiagMsg got;
    sockaddr_in from{};
    ASSERT_EQ(diag_recvSocket(m_b, &from, &got, 0), 0);
    EXPECT_STREQ(got.data, "0123456789");

    std::vector<u8> corrupt = good;
    // Byte 30 is data byte 6, so '6' becomes '7' while all lengths stay right. Unlike a short
    // datagram, this ends the receive with -1.
    corrupt[30] ^= 0x01;
    sendRaw(m_a, m_addrB, corrupt);
    EXPECT_EQ(diag_recvSocket(m_b, &from, &got, 0), -1);
    // Nothing waiting: the receive gives up.
    EXPECT_EQ(diag_recvSocket(m_b, &from, &got, 1), -1);
}

TEST_F(ConsoleSockets, ADatagramArrivingDuringTheQuietWaitIsTaken)
{
    // The receive waits for the first datagram in one sleep: one sent a while
    // after the wait began wakes it and is read, with nothing lost.
    DiagMsg msg = makeMsg(DIAG_MSG_DATA, DIAG_DATA_SERVER, "late");
    std::thread sender([&] {
        // The delay gives the main thread time to enter its wait before the datagram is sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        diag_sendSocket(m_a, &m_addrB, &msg);
    });
    DiagMsg got;
    sockaddr_in from{};
    int result = diag_recvSocket(m_b, &from, &got, 0);
    // Joined before the ASSERT, which returns from the test on failure: destroying a thread that
    // is still joinable ends the whole process.
    sender.join();
    ASSERT_EQ(result, 0);
    EXPECT_STREQ(got.data, "late");
    EXPECT_EQ(diag_isSocketAddrEqual(&from, &m_addrA), 0);
}

// Answers every login request on socket fd with the given sub-code; counts them.
struct FakeServer {
    FakeServer(int socketFd, int answerCode) : fd(socketFd), answer(answerCode) {}
    int fd;
    int answer;  // -1: never answer
    // Written by the server thread and read by the test thread, hence atomic, as is stop in the
    // other direction.
    std::atomic<int> requests{0};
    std::atomic<bool> stop{false};
    std::thread thread;

    void start()
    {
        thread = std::thread([this] {
            while (!stop) {
                DiagMsg msg;
                sockaddr_in from{};
                // The receive gives up by itself when nothing arrives, which lets the loop look at
                // stop again.
                if (diag_recvSocket(fd, &from, &msg, 0) != 0) {
                    continue;
                }
                ++requests;
                if (answer >= 0) {
                    // The request is sent back as the reply with only option and client id
                    // changed. The id is the sender's port, the same rule the real server follows.
                    msg.head.msgOption = static_cast<u8>(answer);
                    msg.head.clientid = ntohs(from.sin_port);
                    diag_sendSocket(fd, &from, &msg);
                }
            }
        });
    }
    // stop must be set before the join, or the loop would not end. Call this before the object
    // goes away, since its thread would still be joinable.
    void finish()
    {
        stop = true;
        thread.join();
    }
};

TEST_F(ConsoleSockets, LoginAnswers)
{
    struct Case {
        int answer;
        int expect;
        int requests;
    };
    // A clear yes or no settles the login with one request. An unrelated sub-code and silence are
    // treated alike: the request is sent a second time, then the login fails with -1.
    const Case cases[] = {
        {DIAG_CTRL_LOGIN_OK, 0, 1},
        {DIAG_CTRL_LOGIN_REFUSED, 5, 1},
        {DIAG_CTRL_ATTACH_DONE, -1, 2},
        {-1, -1, 2},
    };
    for (const Case &c : cases) {
        FakeServer server(m_b, c.answer);
        server.start();
        DiagMsg request = makeMsg(DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGIN, "");
        DiagMsg reply;
        EXPECT_EQ(diag_login(m_a, &m_addrB, &request, &reply), c.expect) << c.answer;
        if (c.expect == 0) {
            EXPECT_EQ(reply.head.clientid, static_cast<u32>(diag_getLocalPort(m_a)));
        }
        // Let the expected requests reach the fake server, and a stray extra
        // one a moment to show up, before counting.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.requests.load() < c.requests && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Each case ends its server before the next one starts, so only one thread at a time reads
        // from m_b.
        server.finish();
        EXPECT_EQ(server.requests.load(), c.requests) << c.answer;
    }
}

TEST_F(ConsoleSockets, LoginIgnoresAnAnswerFromAnotherAddress)
{
    int other = -1;
    ASSERT_EQ(diag_initSocket(&other, 0), 0);
    // Socket "other" answers in place of the server at m_b, which stays silent.
    std::thread impostor([&] {
        DiagMsg msg = makeMsg(DIAG_MSG_CONTROL, DIAG_CTRL_LOGIN_OK, "");
        // Twenty sends 10 ms apart keep well-formed LOGIN_OK answers coming for about 200 ms. Only
        // their source address is wrong, so accepting one would make the login return 0.
        for (int i = 0; i < 20; ++i) {
            diag_sendSocket(other, &m_addrA, &msg);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    DiagMsg request = makeMsg(DIAG_MSG_CONTROL, DIAG_CTRL_CLIENT_LOGIN, "");
    DiagMsg reply;
    EXPECT_EQ(diag_login(m_a, &m_addrB, &request, &reply), -1);
    // The thread still sends through other, so it has to finish before the descriptor is closed.
    impostor.join();
    close(other);
}

}  // namespace
