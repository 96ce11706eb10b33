/*
 * Tests the datagram-to-line conversion alone, then the whole path from a client socket to the log
 * file, and last the refusal to overwrite an ordinary file. The tests that touch the file system
 * each work in their own temporary directory.
 */
#include "tools/vorn_cluster/syslog_sink.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/test_tmpdir.h"

using namespace vorncluster;

TEST(SyslogSink, LineFromDatagram)
{
    struct Case {
        std::string datagram;
        std::string line;
    };
    // "<191>" is the longest accepted prefix. The case with an explicit length of 14 counts the
    // written NUL and the literal's own terminator; without the length, the string would stop at
    // the first NUL. Its inner line break becomes a space.
    const Case cases[] = {
        {"<13>Dec 14 17:00:00 app[7]: hello", "Dec 14 17:00:00 app[7]: hello\n"},
        {"<191>x\n", "x\n"},
        {"no priority\n\n", "no priority\n"},
        {"<ab>not a priority", "<ab>not a priority\n"},
        {"<12345>too long a priority", "<12345>too long a priority\n"},
        {std::string("<3>two\nlines\0", 14), "two lines\n"},
        {"", "\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(syslogLine(c.datagram), c.line) << c.datagram;
    }
}

TEST(SyslogSink, DatagramsBecomeLogLines)
{
    zult_test::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    std::string dir = tmp.path();
    std::string sock = dir + "/log.sock";
    std::string log = dir + "/node.log";
    {
        // The inner scope destroys the sink before the checks below, so the destructor is what
        // removes the socket file.
        SyslogSink sink;
        std::string err;
        ASSERT_EQ(sink.open(sock, log, &err), 0) << err;

        int c = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(c, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
        ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
        for (const char *msg : {"<14>first line", "<11>second line\n"}) {
            ASSERT_GT(send(c, msg, strlen(msg), 0), 0);
        }
        close(c);
        // Datagrams already queued outlive the sender's close, so one drain call collects both.
        sink.drain();
    }
    std::ifstream in(log);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "first line\nsecond line\n");
    // Closing removes the socket file.
    EXPECT_NE(access(sock.c_str(), F_OK), 0);
}

TEST(SyslogSink, RefusesToReplaceAnythingButASocket)
{
    zult_test::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    std::string dir = tmp.path();
    std::string notSock = dir + "/plain";
    std::ofstream(notSock) << "keep";
    SyslogSink sink;
    std::string err;
    // The refusal comes before any unlink or bind, which is why the file's content survives.
    EXPECT_EQ(sink.open(notSock, dir + "/node.log", &err), -1);
    std::ifstream in(notSock);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
}
