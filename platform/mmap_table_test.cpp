// The mapping table and its file probe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/mmap_table.h"

namespace {

class MmapTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/mmaptestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // The content is written through a read-write descriptor, then the file is reopened with the
    // flags under test. That way even a read-only descriptor can refer to a file with content. The
    // caller closes the result.
    int makeFile(const std::string &name, const std::string &content, int flags)
    {
        std::string p = dir_ + "/" + name;
        int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        fd = open(p.c_str(), flags | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        return fd;
    }

    static std::string contentOf(int fd)
    {
        struct stat st;
        fstat(fd, &st);
        std::string s(static_cast<size_t>(st.st_size), '\0');
        // pread leaves the file offset alone, so looking at the content does not disturb the
        // descriptor being tested.
        EXPECT_EQ(pread(fd, s.data(), s.size(), 0), static_cast<ssize_t>(s.size()));
        return s;
    }

    std::string dir_;
};

// The mapping ends at 4 and the file has 10 bytes, so it already reaches past the end and the
// probe writes nothing.
TEST_F(MmapTableTest, ProbeNeverChangesExistingBytes)
{
    int fd = makeFile("long", "ABCDEFGHIJ", O_RDWR);
    void *p = ZULT_mmap(fd, PROT_READ | PROT_WRITE, 0, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(contentOf(fd), "ABCDEFGHIJ");
    EXPECT_EQ(std::string(static_cast<char *>(p), 4), "ABCD");
    EXPECT_EQ(ZULT_munmap(p), 0);
    close(fd);
}

TEST_F(MmapTableTest, ProbeGrowsAShortWritableFile)
{
    int fd = makeFile("short", "ABCD", O_RDWR);
    void *p = ZULT_mmap(fd, PROT_READ | PROT_WRITE, 0, 16);
    ASSERT_NE(p, nullptr);
    // The probe puts one zero byte at offset 16, which makes the file 17 bytes long: the 4 old
    // ones and 13 zeros.
    EXPECT_EQ(contentOf(fd), std::string("ABCD") + std::string(13, '\0'));
    static_cast<char *>(p)[15] = 'Z';  // the whole mapping is backed
    EXPECT_EQ(contentOf(fd)[15], 'Z');
    EXPECT_EQ(ZULT_munmap(p), 0);
    close(fd);

    // The boundary case: a size of 4 is not greater than the end at 4, so a byte is still added
    // and the file becomes 5 bytes long.
    fd = makeFile("exact", "ABCD", O_RDWR);
    p = ZULT_mmap(fd, PROT_READ | PROT_WRITE, 0, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(contentOf(fd), std::string("ABCD") + '\0');
    EXPECT_EQ(ZULT_munmap(p), 0);
    close(fd);
}

TEST_F(MmapTableTest, ReadOnlyDescriptorIsNotGrown)
{
    int fd = makeFile("ro", "ABCDEFGH", O_RDONLY);
    void *p = ZULT_mmap(fd, PROT_READ, 0, 4);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(contentOf(fd), "ABCDEFGH");
    EXPECT_EQ(ZULT_munmap(p), 0);
    close(fd);
}

TEST_F(MmapTableTest, FailedProbeOrMappingGivesNull)
{
    EXPECT_EQ(ZULT_mmap(-1, PROT_READ, 0, 16), nullptr);
    // A directory can be opened for reading, but pread on it fails, so this stops in the probe
    // before mmap is tried.
    int dirFd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    EXPECT_EQ(ZULT_mmap(dirFd, PROT_READ, 0, 16), nullptr);
    close(dirFd);
    // Here the probe passes, since a read at the end of the file returns 0 and not an error; it is
    // mmap that refuses.
    int fd = makeFile("ro2", "ABCD", O_RDONLY);
    EXPECT_EQ(ZULT_mmap(fd, PROT_READ | PROT_WRITE, 0, 4), nullptr);  // shared write on a read-only descriptor
    close(fd);
}

TEST_F(MmapTableTest, ThirtyThirdMappingIsRefused)
{
    int fd = makeFile("many", std::string(8192, 'x'), O_RDWR);
    std::vector<void *> maps;
    // The table belongs to the process, so this count relies on the other tests having unmapped
    // what they mapped. Each call gets its own address although file and offset are the same.
    for (int i = 0; i < ZULT_MMAP_MAX; ++i) {
        void *p = ZULT_mmap(fd, PROT_READ, 0, 16);
        ASSERT_NE(p, nullptr) << i;
        maps.push_back(p);
    }
    EXPECT_EQ(ZULT_mmap(fd, PROT_READ, 0, 16), nullptr);
    // Freeing one entry (from the middle: the last entry moves into its place)
    // makes room for exactly one more.
    EXPECT_EQ(ZULT_munmap(maps[5]), 0);
    // Keeps maps equal to the live mappings, so that the clean-up loop below expects 0 for each
    // one.
    maps.erase(maps.begin() + 5);
    void *again = ZULT_mmap(fd, PROT_READ, 0, 16);
    ASSERT_NE(again, nullptr);
    maps.push_back(again);
    EXPECT_EQ(ZULT_mmap(fd, PROT_READ, 0, 16), nullptr);
    for (void *p : maps) {
        EXPECT_EQ(ZULT_munmap(p), 0);
    }
    EXPECT_EQ(ZULT_munmap(maps[0]), -1);  // already gone
    close(fd);
}

TEST_F(MmapTableTest, UnmapOfUnknownAddressFails)
{
    int x = 0;
    EXPECT_EQ(ZULT_munmap(&x), -1);
    // The search stops at the count of used entries, so the null addresses in the free places
    // cannot match.
    EXPECT_EQ(ZULT_munmap(nullptr), -1);
}

}  // namespace
