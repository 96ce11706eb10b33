/*
 * Checks mount point lookup against tables written to a temporary directory and against the
 * kernel's own table. The first two tests cover matching, unescaping and the fresh reading of
 * plain files. The last one mounts and unmounts a tmpfs in a child process with its own mount
 * namespace, and reports through the child's exit code, so it needs root and is skipped otherwise.
 */
#include "platform/mount_table.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/test_tmpdir.h"

using zult_test::TempDir;

TEST(MountTable, FindsTheLastMountOfADeviceByNameOrByItsLinks)
{
    TempDir dir;
    std::string real = dir.write("md200", "");
    std::string link = dir.file("by-name");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    // The device is listed twice with another one between, so the expected answer is the later
    // line. The doubled backslash puts a literal \040 in the file, which must come back as a
    // space. The last line has a single field and must not match even by its own name.
    std::string table = dir.write("mounts", "/dev/sda1 / ext4 rw 0 0\n" + real +
                                                " /ORX/first ext4 rw 0 0\n"
                                                "/dev/sdb1 /boot ext4 rw 0 0\n" +
                                                real + " /ORX/with\\040space ext4 rw 0 0\n"
                                                       "short-line\n");
    struct Case {
        std::string device;
        bool found;
        std::string mountPoint;
    };
    const Case cases[] = {
        {real, true, "/ORX/with space"},
        {link, true, "/ORX/with space"},  // the name a link gives is followed
        {"/dev/sdb1", true, "/boot"},
        {"/dev/sdc1", false, ""},
        {"short-line", false, ""},
    };
    for (const Case &c : cases) {
        std::string point;
        EXPECT_EQ(zult::findMountPoint(table, c.device.c_str(), &point), c.found) << c.device;
        // The mount point is compared for found devices alone, as a failed lookup does not set it.
        if (c.found) {
            EXPECT_EQ(point, c.mountPoint) << c.device;
        }
    }
    std::string point;
    EXPECT_FALSE(zult::findMountPoint(dir.file("missing"), "/dev/sdb1", &point));
    EXPECT_FALSE(zult::findMountPoint(table, nullptr, &point));
}

TEST(MountTable, AFileOtherThanTheKernelsIsReadOnEveryCall)
{
    // Nothing reports a change of a plain file: a table rewritten between two
    // calls must be seen at once, with the same size and in the same instant.
    TempDir dir;
    std::string table = dir.write("mounts", "/dev/md200 /ORX/aaaa ext4 rw 0 0\n");
    std::string point;
    ASSERT_TRUE(zult::findMountPoint(table, "/dev/md200", &point));
    EXPECT_EQ(point, "/ORX/aaaa");
    dir.write("mounts", "/dev/md200 /ORX/bbbb ext4 rw 0 0\n");
    ASSERT_TRUE(zult::findMountPoint(table, "/dev/md200", &point));
    EXPECT_EQ(point, "/ORX/bbbb");
    // An empty table can be read but names no device, so the lookup fails without an earlier
    // answer being reused.
    dir.write("mounts", "");
    EXPECT_FALSE(zult::findMountPoint(table, "/dev/md200", &point));
}

TEST(MountTable, TheKernelsTableIsReadAgainAfterAMountAndAnUnmount)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a mount namespace needs root";
    }
    TempDir dir;
    // A child in a mount namespace of its own: the kept table must follow a
    // mount made after its first reading, and the unmount after that.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Making the mounts private, recursively, stops the child's tmpfs from spreading to the
        // parent's namespace. It has to come before the first lookup, because the table opened
        // there belongs to the namespace of that moment.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            // The child leaves with _exit, which runs no destructors or exit handlers, so the
            // clean-up stays with the parent.
            _exit(10);
        }
        const char *device = "vorn-mount-table-test";
        std::string point;
        // This lookup also opens the table and keeps it, so the later ones test the change report
        // and not a first reading.
        if (zult::findMountPoint("/proc/self/mounts", device, &point)) {
            _exit(11);
        }
        // tmpfs accepts any text as its source, so the device name need not exist as a file.
        if (mount(device, dir.path().c_str(), "tmpfs", 0, "size=64k") != 0) {
            _exit(12);
        }
        if (!zult::findMountPoint("/proc/self/mounts", device, &point) || point != dir.path()) {
            _exit(13);
        }
        if (umount(dir.path().c_str()) != 0) {
            _exit(14);
        }
        if (zult::findMountPoint("/proc/self/mounts", device, &point)) {
            _exit(15);
        }
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code, so that case is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 no namespace, 11 seen before the mount, 12 mount failed, "
                                         "13 mount not seen, 14 unmount failed, 15 unmount not seen";
}
