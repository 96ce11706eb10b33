// The RAID, NVRAM and view flows against the repository's stand-in scripts
// (scripts/orx), and the file transfers against their stand-in program, run
// for real from a private node root.
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "server/storage/partition/nvram_partition.h"
#include "server/storage/partition/raid_test_support.h"
#include "server/storage/sql/sqlite_cli_test_support.h"
#include "server/proto/clock_test_support.h"
#include "tools/node_transfer/node_transfer.h"

using namespace raidtest;

namespace {

// Climbs three levels from this source file, through server/storage and server to the repository
// root, then descends to scripts/orx. The source tree must therefore be reachable where the test
// runs.
std::string scriptSourceDir()
{
    std::filesystem::path here(__FILE__);
    return (here.parent_path().parent_path().parent_path() / "scripts" / "orx").string();
}

// Runs the partition and view code against scripts copied into a private node root. Tests steer
// the scripts through small files beside them, such as fail.conf, and judge the result by the
// calls the scripts append to calls.log.
class OrxScripts : public RaidFixture {
protected:
    void SetUp() override
    {
        RaidFixture::SetUp();
        // The real commands, run from the node root under the test directory.
        setVornStorageCmdRunner({});
        useRealClock();
        // Recursive, because the tools in the bin directory are needed too; overwriting lets the
        // copy land on files that are already there instead of failing.
        std::filesystem::copy(scriptSourceDir(), root_ + "/ORX/script",
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        std::string err;
        ASSERT_TRUE(node_transfer::installTransferProgram(VORN_TRANSFER_PROGRAM, root_ + "/ORX/script", &err)) << err;
        std::filesystem::create_directories(root_ + "/etc/zul");
        // The device table is read from the private root, so each test decides which disks exist
        // by writing this file.
        setNvramDeviceTablePathForTest(root_ + "/etc/zul/vorn_ld_devices.conf");
    }
    // The calls of a RAID start: its first two scripts run side by side, so
    // they are put in name order.
    std::vector<std::string> raidStartCalls()
    {
        std::vector<std::string> lines = calls();
        if (lines.size() >= 2) {
            // Only the first two lines are sorted; the later ones keep their recorded order, so
            // the tests still check that order. The size test keeps begin() + 2 from running past
            // the end of a shorter log.
            std::sort(lines.begin(), lines.begin() + 2);
        }
        return lines;
    }
    // A log that does not exist yet reads as no calls. Each line passes through rec_.strip, so the
    // expectations can name paths from /ORX on, whatever the private root is.
    std::vector<std::string> calls()
    {
        std::vector<std::string> lines;
        std::ifstream in(root_ + "/ORX/script/calls.log");
        for (std::string line; std::getline(in, line);) {
            lines.push_back(rec_.strip(line));
        }
        return lines;
    }
    // A script named in fail.conf exits with a failure; the tests use this to see how the caller
    // takes it.
    void failScript(const std::string &name) { writeFile(root_ + "/ORX/script/fail.conf", name + "\n"); }
    std::string sql(const std::string &file, const std::string &statement) { return sqlite_cli::sql(file, statement); }
    s32 run(const VornCmdArgv &argv) { return vornStorageRunArgv(argv); }
    std::string script(const char *name) { return root_ + "/ORX/script/" + name; }
};

TEST_F(OrxScripts, RaidStartAndStopRecordTheirArguments)
{
    // Two disks in the table, sdb and sdc, must both come back in the healthy list checked at the
    // end.
    writeFile(root_ + "/etc/zul/vorn_ld_devices.conf", "11 sdb 1\n12 sdc 1\n");
    ASSERT_EQ(startVornDevicePartition(), 0);
    ASSERT_EQ(stopVornDevicePartition(), 0);
    // The first two entries stand in name order, not run order. The last one comes from the stop,
    // the other four from the start.
    std::vector<std::string> expected = {
        "vorn_check_device.sh 7 0 0 1 0 /ORX/data/Infrastructure/vorn/tmp/devices.list",
        "vorn_get_sys_disk_device.sh 7 0 1 0 /ORX/data/Infrastructure/vorn/tmp/nvram_devices.list",
        "vorn_mdadm_admin.sh /dev/md200 /ORX/vorn/store 7 0 0 1 0 0:1:0",
        "vorn_mdadm_mount.sh /dev/md200 /ORX/vorn/store MOUNT NODELAY SAFE",
        "vorn_mdadm_mount.sh /dev/md200 /ORX/vorn/store UMOUNT",
    };
    EXPECT_EQ(raidStartCalls(), expected);
    // Each device is written with a blank after it, which is why one stands before the newline.
    EXPECT_EQ(readFile(root_ + VORN_HEALTHY_DEVICES_LIST), "/dev/sdb /dev/sdc \n");
}

TEST_F(OrxScripts, SharedScriptsRecordTheirOwnNames)
{
    // Without separate deployment the start picks the scripts whose names end in _share; the
    // arguments stay the same.
    g_sepDeploy = false;
    writeFile(root_ + "/etc/zul/vorn_ld_devices.conf", "11 sdb 1\n");
    ASSERT_EQ(startVornDevicePartition(), 0);
    // Nothing was stopped, so four calls are expected. Index 2 is the first call after the sorted
    // pair.
    auto recorded = raidStartCalls();
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[0], "vorn_check_device_share.sh 7 0 0 1 0 /ORX/data/Infrastructure/vorn/tmp/devices.list");
    EXPECT_EQ(recorded[2], "vorn_mdadm_admin_share.sh /dev/md200 /ORX/vorn/store 7 0 0 1 0 0:1:0");
    failScript("vorn_mdadm_admin_share.sh");
    EXPECT_EQ(startVornDevicePartition(), VORN_RAID_ISOLATE);
}

TEST_F(OrxScripts, FailingScriptIsolatesTheNode)
{
    writeFile(root_ + "/etc/zul/vorn_ld_devices.conf", "11 sdb 1\n");
    failScript("vorn_mdadm_mount.sh");
    EXPECT_EQ(startVornDevicePartition(), VORN_RAID_ISOLATE);
    // The failing mount is still recorded, and as the last call, which shows that the start got as
    // far as mounting before it gave up.
    EXPECT_EQ(calls().back(), "vorn_mdadm_mount.sh /dev/md200 /ORX/vorn/store MOUNT NODELAY SAFE");
}

TEST_F(OrxScripts, NvramMountAndUnmount)
{
    {
        // The flag belongs to shared state, so it is set under that state's lock, and the block
        // releases the lock before the start runs.
        std::lock_guard<std::mutex> guard(g_vornClsInfoLock);
        g_vornClsInfo.vornDirtyFalg.flagBitMap[VORN_DIRTY_NVRAM_TYPE][0] = VORN_DIRTY_FLAG_VALID;
    }
    // With the directory gone, the start has to create the mount point itself, as the check after
    // it confirms.
    std::filesystem::remove_all(root_ + "/ORX/vorn/nvram");
    ASSERT_EQ(startVornNvramPartition(), 0);
    EXPECT_TRUE(std::filesystem::is_directory(root_ + "/ORX/vorn/nvram"));
    ASSERT_EQ(stopVornNvramPartition(), 0);
    // The word here is UNMOUNT, while the RAID script is given UMOUNT; the comparison is exact, so
    // the two must not be exchanged.
    std::vector<std::string> expected = {
        "vorn_nvram_mount.sh /dev/nvram_adapter /ORX/vorn/nvram MOUNT SAFE",
        "vorn_nvram_mount.sh /dev/nvram_adapter /ORX/vorn/nvram UNMOUNT SAFE",
    };
    EXPECT_EQ(calls(), expected);
    // Comes after the comparison of the calls, since another start would add to the log.
    failScript("vorn_nvram_mount.sh");
    EXPECT_EQ(startVornNvramPartition(), -1);
}

TEST_F(OrxScripts, ViewScriptsExportCleanAndImportTheListedTables)
{
    std::string parent = root_ + "/parent.db";
    std::string view = root_ + "/view.db";
    std::string tmp = root_ + "/view.tmp";
    // Table c is left out of the export list, so its absence from the view proves that unlisted
    // tables stay behind.
    sql(parent, "CREATE TABLE a(k TEXT PRIMARY KEY, v INT); CREATE TABLE b(x INT); CREATE TABLE c(y INT);"
                "INSERT INTO a VALUES('k1',1),('k2',2); INSERT INTO b VALUES(7); INSERT INTO c VALUES(9);");
    // The table list reaches the script as one argument.
    ASSERT_EQ(run({script("vorn_export_view_file.sh"), parent, tmp, "a,b"}), 0);
    ASSERT_EQ(run({script("vorn_import_db.sh"), view, tmp}), 0);
    // The sqlite output has one row per line with columns joined by a bar, and the two queries
    // follow each other: two rows of a, then the 7 of b.
    EXPECT_EQ(sql(view, "SELECT k, v FROM a ORDER BY k; SELECT x FROM b;"), "k1|1\nk2|2\n7\n");
    EXPECT_EQ(sql(view, "SELECT count(*) FROM sqlite_master WHERE name='c';"), "0\n");
    // A rebuild after the parent changed: clean, then import again.
    sql(parent, "DELETE FROM a WHERE k='k1'; INSERT INTO b VALUES(8);");
    // The second export starts without the file of the first, so no old rows can reach the view
    // through it.
    std::filesystem::remove(tmp);
    ASSERT_EQ(run({script("vorn_export_view_file.sh"), parent, tmp, "a,b"}), 0);
    ASSERT_EQ(run({script("vorn_clean_view_file.sh"), view, "a,b"}), 0);
    ASSERT_EQ(run({script("vorn_import_db.sh"), view, tmp}), 0);
    // k1 is gone and 7 appears once, which holds only if the old rows left the view before the
    // second import.
    EXPECT_EQ(sql(view, "SELECT k, v FROM a ORDER BY k; SELECT x FROM b ORDER BY x;"), "k2|2\n7\n8\n");
    auto recorded = calls();
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded[0], "vorn_export_view_file.sh " + rec_.strip(parent) + " " + rec_.strip(tmp) + " a,b");
    // A name that is not a table identifier is refused.
    EXPECT_NE(run({script("vorn_export_view_file.sh"), parent, tmp, "a;DROP TABLE a"}), 0);
    // A well-formed name fails too when the parent has no such table.
    EXPECT_NE(run({script("vorn_export_view_file.sh"), parent, tmp, "missing"}), 0);
    // One row, k2, is left after the earlier delete, so the refused name did not drop or empty the
    // table.
    EXPECT_EQ(sql(parent, "SELECT count(*) FROM a;"), "1\n");
}

TEST_F(OrxScripts, TransferCopiesBetweenNodeRoots)
{
    std::string other = root_ + "/node1";
    std::filesystem::create_directories(other + "/ORX/data");
    // The map ties a node's address to a directory, so a transfer to another node becomes a copy
    // between two roots on this machine.
    writeFile(root_ + "/ORX/script/nodes.map", "10.0.0.2 " + other + "\n");
    writeFile(root_ + "/ORX/data/f.db", "db");
    // The destination is a directory: f.db keeps its name and lands in /ORX/in under the other
    // root.
    ASSERT_EQ(run({script("os_put_file.sh"), "10.0.0.2", "/ORX/data/f.db", "/ORX/in", "10"}), 0);
    EXPECT_EQ(readFile(other + "/ORX/in/f.db"), "db");
    writeFile(other + "/ORX/data/g.db", "gg");
    ASSERT_EQ(run({script("os_get_file.sh"), "10.0.0.2", "/ORX/data/g.db", "/ORX/got", "60"}), 0);
    EXPECT_EQ(readFile(root_ + "/ORX/got/g.db"), "gg");
    // A source file missing on the other node must fail the get.
    EXPECT_NE(run({script("os_get_file.sh"), "10.0.0.2", "/ORX/data/none.db", "/ORX/got", "60"}), 0);
    // A copy that cannot be made (a directory stands where the file would
    // land) fails the transfer.
    std::filesystem::create_directories(other + "/ORX/blocked/f.db");
    EXPECT_NE(run({script("os_put_file.sh"), "10.0.0.2", "/ORX/data/f.db", "/ORX/blocked", "10"}), 0);
    // A path outside a node's own directories is the machine's, the same
    // file on every node: a put lands there and a get reads there.
    std::string shared = root_ + "/shared";
    ASSERT_EQ(run({script("os_put_file.sh"), "10.0.0.2", "/ORX/data/f.db", shared + "/out", "60"}), 0);
    EXPECT_EQ(readFile(shared + "/out/f.db"), "db");
    // The same path under the other node's root must stay empty, or the put would have been
    // redirected there.
    EXPECT_FALSE(std::filesystem::exists(other + shared + "/out/f.db"));
    std::filesystem::create_directories(shared);
    writeFile(shared + "/pkg.tgz", "pkg");
    ASSERT_EQ(run({script("os_get_file.sh"), "10.0.0.2", shared + "/pkg.tgz", "/ORX/fetched", "60"}), 0);
    EXPECT_EQ(readFile(root_ + "/ORX/fetched/pkg.tgz"), "pkg");
    // A relative path names no place on another node.
    EXPECT_NE(run({script("os_put_file.sh"), "10.0.0.2", "/ORX/data/f.db", "out", "60"}), 0);
}

}  // namespace

// The system tools a node runs by name (mount, tune2fs, dd, diagnose) come
// from the stand-ins of <root>/ORX/script/bin, first in the search path as
// on a node of the local cluster.
class OrxTools : public OrxScripts {
protected:
    void SetUp() override
    {
        // The base goes first because it prepares root_ and the scripts that the new search path
        // points to.
        OrxScripts::SetUp();
        const char *path = getenv("PATH");
        savedPath_ = path != nullptr ? path : "";
        // The old path stays behind the new directory, so tools without a replacement there, such
        // as grep, are still found.
        setenv("PATH", (root_ + "/ORX/script/bin:" + savedPath_).c_str(), 1);
    }
    void TearDown() override
    {
        // The environment belongs to the whole process, so the path is put back or later tests
        // would run the replaced tools.
        setenv("PATH", savedPath_.c_str(), 1);
        OrxScripts::TearDown();
    }
    // Takes a whole shell line, so pipes and redirections work, unlike run(), which passes a ready
    // argument list.
    s32 shell(const std::string &line) { return vornStorageRunShell(line); }
    std::string savedPath_;
};

TEST_F(OrxTools, TheFileSystemCheckSeesTheStandInRaidMountedAndItsState)
{
    writeFile(root_ + "/etc/zul/vorn_ld_devices.conf", "11 sdb 1\n");
    // A pipeline returns the status of its last command, here grep: non-zero while no line names
    // the device, 0 once it is mounted.
    EXPECT_NE(shell("mount | grep /dev/md200"), 0);
    ASSERT_EQ(startVornDevicePartition(), 0);
    EXPECT_EQ(shell("mount | grep /dev/md200"), 0);
    EXPECT_EQ(vornRaidFsCheck(), 0);
    EXPECT_FALSE(calls().empty());
    EXPECT_EQ(calls().back(), "tune2fs -l /dev/md200");
    // Every state but "clean" fails the check, "not clean" included.
    for (const char *state : {"not clean", "clean with errors"}) {
        writeFile(root_ + "/ORX/script/fs_state.conf", std::string(state) + "\n");
        EXPECT_EQ(vornRaidFsCheck(), -1) << state;
    }
    ASSERT_EQ(stopVornDevicePartition(), 0);
    EXPECT_NE(shell("mount | grep /dev/md200"), 0);
    // After the stop the device can no longer be queried either, so the state file alone does not
    // make the tool succeed.
    EXPECT_NE(shell("tune2fs -l /dev/md200"), 0);
}

TEST_F(OrxTools, TheReadTestReadsOnlyThisNodesHealthyDisks)
{
    writeFile(root_ + "/ORX/script/sys_disks.conf", "/dev/sdx\n/dev/sdy\n");
    EXPECT_EQ(vornCheckSysDisk("sdx"), 0);
    // sdq is not among the listed disks, so it fails although nothing marks it as bad.
    EXPECT_EQ(vornCheckSysDisk("sdq"), -1);
    writeFile(root_ + "/ORX/script/bad_disks.conf", "/dev/sdy\n");
    EXPECT_EQ(vornCheckSysDisk("sdy"), -1);
    // The recorded dd shows that sdy, which is listed, failed on the read itself.
    EXPECT_EQ(calls().back(), "dd if=/dev/sdy of=/dev/null bs=1024 count=1");
}

TEST_F(OrxTools, DiagnoseAnswersTheAlarmAgentAndNeedsAConsoleForTheRest)
{
    // printf turns the escaped newlines into real ones, so diagnose receives two commands on its
    // input, the alarm and the exit.
    EXPECT_EQ(shell("printf 'alarm sendalarm 0x4600CF0001 1 0\\nexit\\n' | diagnose --auto > /dev/null"), 0);
    EXPECT_EQ(readFile(root_ + "/ORX/script/alarms.log"), "0x4600CF0001 1 0\n");
    std::vector<std::string> recorded = calls();
    // One line for the start of the tool and one for each command it read, in that order.
    std::vector<std::string> expected = {"diagnose --auto", "diagnose alarm sendalarm 0x4600CF0001 1 0", "diagnose exit"};
    EXPECT_EQ(recorded, expected);
    // No console client named: a console command fails rather than pass.
    EXPECT_NE(shell("printf 'vornDirty showdiskflag\\nexit\\n' | diagnose --auto"), 0);
    // With diagnose named as failing, even a lone exit command returns an error.
    failScript("diagnose");
    EXPECT_NE(shell("printf 'exit\\n' | diagnose --auto"), 0);
}
