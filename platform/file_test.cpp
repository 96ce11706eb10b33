/*
 * These tests run the ZULT_ file functions against real files in a temporary directory: line
 * reading, opening, copying, name length checks and byte-range locks. Each test builds its own
 * TempDir, acts through the wrappers and then checks the result with plain system calls or TempDir
 * reads, so a wrapper is not judged only by its own output. The harder cases need a second party:
 * the signal test adds a reader and a signalling thread around the copy, and the lock tests fork a
 * child through ChildLock. There the order matters, since the other side must be ready before the
 * wrapper is called and finished before the results are compared.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/syslog_line.h"
#include "platform/test_tmpdir.h"

using zult_test::TempDir;

namespace {

// The length goes to ZULT_readline as the buffer size, so one piece holds at most length - 1
// characters plus the terminator. The loop ends at the first null result, which is how the end of
// the file shows.
std::vector<std::string> readAllLines(const std::string &path, int length)
{
    std::vector<std::string> lines;
    int fd = ZULT_open(path.c_str(), O_RDONLY, 0);
    EXPECT_GE(fd, 0);
    std::vector<char> buf(static_cast<size_t>(length));
    while (ZULT_readline(fd, buf.data(), length) != nullptr) {
        lines.emplace_back(buf.data());
    }
    ZULT_close(fd);
    return lines;
}

// A failed fcntl returns -1, which has every bit set. Without the test for flags >= 0, a bad
// descriptor would count as close-on-exec.
bool isCloseOnExec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

} // namespace

TEST(ZultReadline, Cases)
{
    struct Case {
        const char *name;
        std::string content;
        int length;
        std::vector<std::string> lines;
    };
    // With length 5 a piece carries four characters, so "abcdefghij\n" comes back as "abcd",
    // "efgh" and "ij\n". Only the last piece of a line ends in a newline, which is how a caller
    // tells a cut line from a whole one. Carriage returns vanish before a line is returned, so a
    // file holding just "\r" yields no line at all.
    const Case cases[] = {
        {"empty file", "", 16, {}},
        {"carriage return and line feed only", "\r\n", 16, {"\n"}},
        {"carriage return only", "\r", 16, {}},
        {"every carriage return dropped", "a\rb\r\nc\r\r\n", 16, {"ab\n", "c\n"}},
        {"last line without newline", "one\ntwo", 16, {"one\n", "two"}},
        {"empty lines kept", "\n\nx\n", 16, {"\n", "\n", "x\n"}},
        {"long line in pieces", "abcdefghij\nk\n", 5, {"abcd", "efgh", "ij\n", "k\n"}},
        {"piece ends right before newline", "abcd\n", 5, {"abcd", "\n"}},
        {"two-byte buffer reads byte by byte", "ab\n", 2, {"a", "b", "\n"}},
    };
    TempDir dir;
    for (const auto &c : cases) {
        std::string path = dir.write("lines", c.content);
        EXPECT_EQ(readAllLines(path, c.length), c.lines) << c.name;
    }
}

TEST(ZultReadline, RefusesNullBufferAndTinyLength)
{
    TempDir dir;
    int fd = ZULT_open(dir.write("f", "abc\n").c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // The filler makes a missing terminator visible: without one, the last comparison would see
    // "abc\nzzz" instead of "abc\n".
    char buf[8] = "zzzzzzz";
    EXPECT_EQ(ZULT_readline(fd, nullptr, 8), nullptr);
    EXPECT_EQ(ZULT_readline(fd, buf, 0), nullptr);
    // A length of 1 has room for the terminator alone, so such a call could never make progress
    // through the file.
    EXPECT_EQ(ZULT_readline(fd, buf, 1), nullptr);
    // Nothing was consumed by the refused calls.
    ASSERT_NE(ZULT_readline(fd, buf, 8), nullptr);
    EXPECT_STREQ(buf, "abc\n");
    ZULT_close(fd);
}

TEST(ZultOpen, CreatesInExistingDirectoryOnly)
{
    TempDir dir;
    std::string created = dir.file("new.txt");
    int fd = ZULT_open(created.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(isCloseOnExec(fd));
    ZULT_close(fd);
    EXPECT_EQ(access(created.c_str(), F_OK), 0);

    // A missing directory on the way fails: no file named after it appears.
    std::string deep = dir.file("missing/child.txt");
    // errno is cleared first so that the ENOENT checked below must come from this call.
    errno = 0;
    EXPECT_EQ(ZULT_open(deep.c_str(), O_RDWR | O_CREAT, 0600), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_NE(access(dir.file("missing").c_str(), F_OK), 0);
    EXPECT_NE(access(dir.file("child.txt").c_str(), F_OK), 0);

    std::string deeper = dir.file("a/b/c.txt");
    EXPECT_EQ(ZULT_open(deeper.c_str(), O_RDWR | O_CREAT, 0600), -1);
    EXPECT_NE(access(dir.file("a").c_str(), F_OK), 0);
}

TEST(ZultOpen, ResolvesLinksAndDotDot)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("link").c_str()), 0);
    int fd = ZULT_open(dir.file("link/../real/x").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ZULT_close(fd);
    // realpath semantics: "link/.." is the parent of the link's target.
    EXPECT_EQ(access(dir.file("real/x").c_str(), F_OK), 0);
}

TEST(ZultOpen, RefusesNullAndOverlongPaths)
{
    EXPECT_EQ(ZULT_open(nullptr, O_RDONLY, 0), -1);
    // The path is 4097 characters long, above the Linux PATH_MAX of 4096.
    std::string longPath = "/" + std::string(4096, 'a');
    EXPECT_EQ(ZULT_open(longPath.c_str(), O_RDONLY, 0), -1);
}

TEST(ZultFileWrappers, ReadWriteSeekSync)
{
    TempDir dir;
    int fd = ZULT_open(dir.file("rw").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ZULT_write(fd, "hello", 5), 5);
    EXPECT_EQ(ZULT_sync(fd), 0);
    // From offset 1 of the five bytes, four remain, so the read of 8 below returns 4. Reading adds
    // no terminator; the zeroed buffer supplies the one the string comparison needs.
    EXPECT_EQ(ZULT_lseek(fd, 1, SEEK_SET), 1);
    char buf[8] = {};
    EXPECT_EQ(ZULT_read(fd, buf, 8), 4);
    EXPECT_STREQ(buf, "ello");
    EXPECT_EQ(ZULT_close(fd), 0);
    EXPECT_EQ(ZULT_access(dir.file("rw").c_str(), F_OK), 0);
    EXPECT_EQ(ZULT_access(dir.file("nope").c_str(), F_OK), -1);
    EXPECT_EQ(ZULT_access(nullptr, F_OK), -1);
}

TEST(ZultCopy, CopiesWholeFileAndTruncatesDest)
{
    TempDir dir;
    std::string data;
    // The 26-letter cycle does not line up with power-of-two blocks. Losing one 4096-byte block,
    // for example, would shift the rest by 4096 % 26 = 14 letters and fail the comparison.
    for (int i = 0; i < 300000; ++i) {
        data.push_back(static_cast<char>('a' + i % 26));
    }
    std::string src = dir.write("src", data);
    // The old destination is 100000 bytes longer than the source, so a copy that did not truncate
    // would leave a tail of 'z'.
    std::string dst = dir.write("dst", std::string(400000, 'z'));
    EXPECT_EQ(ZULT_copy(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(TempDir::read(dst), data);

    // Exactly a multiple of small buffers, to a new file, and empty.
    std::string small = dir.write("small", std::string(256, 'q'));
    EXPECT_EQ(ZULT_copy(small.c_str(), dir.file("small2").c_str()), 0);
    EXPECT_EQ(TempDir::read(dir.file("small2")), std::string(256, 'q'));
    struct stat st;
    ASSERT_EQ(stat(dir.file("small2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string empty = dir.write("empty", "");
    // The destination still holds the 300000 bytes of the first copy, so an empty source must
    // truncate it even though there is nothing to write.
    EXPECT_EQ(ZULT_copy(empty.c_str(), dst.c_str()), 0);
    EXPECT_EQ(TempDir::read(dst), "");
}

TEST(ZultCopy, SourceThatCannotBeOpenedForWriting)
{
    // A running program cannot be opened for writing, not even by root
    // (ETXTBSY): copying it proves the source is opened read-only.
    TempDir dir;
    std::string dst = dir.file("exe");
    ASSERT_EQ(ZULT_copy("/proc/self/exe", dst.c_str()), 0);
    EXPECT_EQ(TempDir::read(dst), TempDir::read("/proc/self/exe"));
}

namespace {

// The handler does nothing but has to exist: the default action of SIGUSR1 ends the process, and
// an ignored signal would not interrupt a system call.
void onSignal(int) {}

} // namespace

TEST(ZultCopy, SurvivesSignalsAndPartialWrites)
{
    // The destination is a FIFO drained slowly by a reader while signals
    // (installed without restart) keep interrupting the copying thread, so
    // writes come back short or with EINTR; every byte must still arrive.
    TempDir dir;
    std::string data;
    // The 2 MiB exceed the usual 64 KiB capacity of a pipe, so the writer has to block many times.
    // The i / 251 term keeps the bytes from repeating every 256 positions, so a lost or doubled
    // block changes the data.
    for (int i = 0; i < (1 << 21); ++i) {
        data.push_back(static_cast<char>(i * 7 + i / 251));
    }
    std::string src = dir.write("src", data);
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct sigaction sa = {};
    struct sigaction old = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    std::string received;
    // Opening a FIFO for reading waits until a writer opens it, so this needs a thread of its own.
    // The read returns 0 once the last writer has closed, which means the loop ends only after the
    // copy has closed its destination.
    std::thread reader([&] {
        int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        char buf[1000];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            received.append(buf, static_cast<size_t>(n));
        }
        close(fd);
    });
    std::atomic<bool> copying{true};
    // The id is taken here, on the thread that runs the copy. Calling pthread_self inside the
    // lambda would make the signaller signal itself.
    pthread_t copier = pthread_self();
    std::thread signaller([&] {
        while (copying.load()) {
            pthread_kill(copier, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    s32 rc = ZULT_copy(src.c_str(), fifo.c_str());
    // The signaller is stopped and joined before the old action is restored, because a late
    // SIGUSR1 under the default action would end the test program. The received string is read
    // only after the reader is joined, so it needs no lock.
    copying = false;
    signaller.join();
    reader.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST(ZultCopy, Failures)
{
    TempDir dir;
    zult::SysLogCapture log;
    EXPECT_EQ(ZULT_copy(nullptr, "x"), -1);
    EXPECT_TRUE(log.contains("Input para null."));
    EXPECT_EQ(ZULT_copy(dir.file("none").c_str(), dir.file("d").c_str()), -1);
    EXPECT_TRUE(log.contains("Open source file ("));
    std::string src = dir.write("s", "abc");
    EXPECT_EQ(ZULT_copy(src.c_str(), dir.file("no/dir").c_str()), -1);
    EXPECT_TRUE(log.contains("Open dest file ("));
    // A source that cannot be read (a directory) fails on read.
    EXPECT_EQ(ZULT_copy(dir.path().c_str(), dir.file("d2").c_str()), -1);
    EXPECT_TRUE(log.contains("Copy read data from file"));
}

TEST(ZultNameLengthCheck, Limits)
{
    struct Case {
        std::string path;
        int result;
    };
    // This directory is exactly 4096 characters with its slash. Adding "/f" keeps the directory
    // part at that limit and passes, while "d/f" makes it 4097 and fails. The final name has its
    // own limit of 255, and a trailing slash leaves that name empty.
    const std::string dir4096 = "/" + std::string(4095, 'd');
    const Case cases[] = {
        {"/tmp/" + std::string(255, 'n'), 0},
        {"/tmp/" + std::string(256, 'n'), -1},
        {std::string(255, 'n'), 0},
        {"/tmp/" + std::string(255, 'n') + "/", 0},
        {dir4096 + "/f", 0},
        {dir4096 + "d/f", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZULT_name_lenth_check(c.path.c_str()), c.result) << c.path.size();
    }
    EXPECT_EQ(ZULT_name_lenth_check(nullptr), -1);
}

// The child takes the lock and reports over a pipe; the parent then tries.
class ChildLock {
public:
    // A separate process is needed because fcntl locks belong to the process: a second lock taken
    // by the same process would not conflict. The constructor returns only after the child has
    // reported, so with 'y' the lock is already held when the test goes on.
    ChildLock(const std::string &path, short type, off_t start, off_t len)
    {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release_), 0);
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(path.c_str(), O_RDWR);
            struct flock fl = {};
            fl.l_type = type;
            fl.l_whence = SEEK_SET;
            fl.l_start = start;
            // A length of 0 makes the lock run from the start offset to the end of the file,
            // however far it grows.
            fl.l_len = len;
            char ok = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            // The child sleeps here holding its lock until release() sends a byte. Leaving through
            // _exit then drops the lock without running the exit handlers inherited from the test
            // program.
            char c;
            (void)!read(release_[0], &c, 1);
            _exit(0);
        }
        // With the parent's write end closed, a child that dies before reporting gives a read of 0
        // bytes here instead of an endless wait.
        close(ready[1]);
        char ok = 0;
        EXPECT_EQ(read(ready[0], &ok, 1), 1);
        EXPECT_EQ(ok, 'y');
        close(ready[0]);
    }
    // Waiting for the child guarantees that its lock is gone on return, since the end of a process
    // drops its fcntl locks. Setting pid_ to -1 turns a second call into a no-op, so a test may
    // release early and the destructor may call again.
    void release()
    {
        if (pid_ > 0) {
            char c = 'x';
            (void)!write(release_[1], &c, 1);
            int status;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }
    ~ChildLock()
    {
        release();
        close(release_[0]);
        close(release_[1]);
    }

private:
    pid_t pid_ = -1;
    int release_[2] = {-1, -1};
};

TEST(ZultLockFile, TryOnceRefusesWhileChildHoldsLock)
{
    TempDir dir;
    std::string path = dir.write("lock", std::string(100, 'x'));
    int fd = ZULT_open(path.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // The child holds bytes 10 to 19. The exclusive try at byte 15 falls inside that range, while
    // the one covering 20 to 24 starts right after it and must succeed.
    ChildLock child(path, F_WRLCK, 10, 10);

    const ZultFileLock excl = {ZULT_LOCK_EXCL_TRY, 15, 1};
    const ZultFileLock shared = {ZULT_LOCK_SHARED_TRY, 0, 0};
    const ZultFileLock outside = {ZULT_LOCK_EXCL_TRY, 20, 5};
    EXPECT_EQ(ZULT_LockFile(fd, &excl), -1);
    EXPECT_EQ(ZULT_LockFile(fd, &shared), -1); // length 0 reaches the held range
    EXPECT_EQ(ZULT_LockFile(fd, &outside), 0);
    EXPECT_EQ(ZULT_UnLockFile(fd, &outside), 0);

    child.release();
    // The same request that was refused above now succeeds, which shows that the child's lock was
    // the only obstacle.
    EXPECT_EQ(ZULT_LockFile(fd, &excl), 0);
    EXPECT_EQ(ZULT_UnLockFile(fd, &excl), 0);
    ZULT_close(fd);
}

TEST(ZultLockFile, WaitingLockBlocksUntilChildReleases)
{
    TempDir dir;
    std::string path = dir.write("lock", std::string(100, 'x'));
    int fd = ZULT_open(path.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ChildLock child(path, F_RDLCK, 0, 0);

    std::atomic<bool> locked{false};
    // The waiting lock blocks its caller, so it runs on a second thread and leaves this one free
    // to release the child. The flag is set only after ZULT_LockFile has returned.
    std::thread waiter([&] {
        const ZultFileLock excl = {ZULT_LOCK_EXCL_WAIT, 0, 0};
        EXPECT_EQ(ZULT_LockFile(fd, &excl), 0);
        locked = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(locked.load()); // still waiting for the child
    child.release();
    waiter.join();
    EXPECT_TRUE(locked.load());
    ZULT_close(fd);
}

TEST(ZultLockFile, SharedLocksCoexistAndArgumentsChecked)
{
    TempDir dir;
    std::string path = dir.write("lock", "data");
    int fd = ZULT_open(path.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // The child's shared lock covers the whole file, and the parent's shared try over the same
    // range must still succeed.
    ChildLock child(path, F_RDLCK, 0, 0);
    const ZultFileLock shared = {ZULT_LOCK_SHARED_TRY, 0, 0};
    EXPECT_EQ(ZULT_LockFile(fd, &shared), 0);

    zult::SysLogCapture log;
    EXPECT_EQ(ZULT_LockFile(-1, &shared), -1);
    EXPECT_TRUE(log.contains("Input param error, vfd = (-1)"));
    EXPECT_EQ(ZULT_LockFile(fd, nullptr), -1);
    EXPECT_EQ(ZULT_UnLockFile(fd, nullptr), -1);
    const ZultFileLock badType = {7, 0, 0};
    EXPECT_EQ(ZULT_LockFile(fd, &badType), -1);
    ZULT_close(fd);
}
