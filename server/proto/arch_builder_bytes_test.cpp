// The record builders of the database descriptions and the management
// replies, held to the exact bytes they put on the wire and to the failure
// lines they log: a change in how they are written must not change either.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/proto/arch_db_desc.h"
#include "server/proto/arch_manage_reply.h"
#include "server/proto/proto_seam.h"
#include "server/proto/vorn_msg_code.h"

namespace {

// Measures the archive first, then serialises into a buffer of exactly that size. Failures come
// back as words instead of an empty string; both words hold letters that are not hex digits, so
// they cannot match an expected value, and the comparison prints which step failed.
std::string hexOf(ARCHIVE_OBJ_S *a)
{
    u32 len = 0;
    if (a == nullptr || getArchiveObjLen(a, &len) != 0) {
        return "none";
    }
    std::vector<u8> buf(len);
    if (serArchiveObj(a, buf.data(), len) != 0) {
        return "unserialisable";
    }
    std::string hex;
    // Two digits and the terminator that snprintf writes after them.
    char two[3];
    for (u8 b : buf) {
        snprintf(two, sizeof(two), "%02x", b);
        hex += two;
    }
    return hex;
}

// Two records appended to one archive by the database-id writers.
ARCHIVE_OBJ_S *dbIdRecords()
{
    // The || stops at the first writer that fails. The null result then becomes "none" in hexOf,
    // so a failed writer shows as a mismatch of this case.
    ARCHIVE_OBJ_S *a = createArchiveObj();
    if (addDbIdToArchive(a, 9, VORN_OP_CLOSE_DB) != 0 || addScanDbIdToArchive(a, 4) != 0) {
        freeArchiveObj(a);
        return nullptr;
    }
    return a;
}

// build returns a new archive that the test frees. hex is the full serialised form in lower case,
// as hexOf prints it.
struct BytesCase {
    const char *name;
    std::function<ARCHIVE_OBJ_S *()> build;
    const char *hex;
};

// Built on the first call and kept for the process, so the test can hold a reference to it.
const std::vector<BytesCase> &bytesCases()
{
    // Builders that take no argument are listed by name, the others through a lambda that fixes
    // their arguments. The expected text covers the whole archive, so an added item, another item
    // number or another integer width in a builder changes it, even where the matching reader
    // would still cope.
    static const std::vector<BytesCase> cases = {
        {"db plain", [] { return createDbDesArch("db1", "CFGTYPE", 0, nullptr, 0, nullptr, 0); },
         "56415243010000001a0000000100000050000000120000000000000004000000130000000907000000434647545950450014000000090300000064623100150000000700000000190000000700000000"},
        {"db view", [] { return createDbDesArch("v1", "viewtype", 1, "parent", 3, "t1,t2", 2); },
         "56415243010000001a000000010000007800000012000000000000000700000013000000090800000076696577747970650014000000090200000076310015000000070100000016000000070300000017000000090500000074312c743200180000000906000000706172656e7400190000000702000000"},
        {"delete db", [] { return deleteDbDesArch("gone"); },
         "564152430100000034000000010000002e000000170000000000000001000000140000000904000000676f6e6500"},
        {"open db", [] { return openDbDesArch("odb"); },
         "564152430100000034000000010000002d0000003000000000000000010000001400000009030000006f646200"},
        {"close db", [] { return closeDbDesArch(-7); },
         "56415243010000003400000001000000290000001600000000000000010000001500000007f9ffffff"},
        {"flush db", [] { return flushDbDesArch(8); },
         "5641524301000000340000000100000029000000480000000000000001000000150000000708000000"},
        {"table", [] { return createTableDesArch("tbl"); },
         "564152430100000034000000010000002d0000002e000000000000000100000027000000090300000074626c00"},
        {"db id", [] { return createDbIdDesArch(12, 999); },
         "5641524301000000340000000100000029000000e7030000000000000100000015000000070c000000"},
        {"db id records", dbIdRecords,
         "564152430100000034000000020000003e0000001600000000000000010000001500000007090000001a0000000000000001000000150000000704000000"},
        {"db info", [] { return createDbInfoArch("/pkg/a.db", "dbx", 3, VORN_OP_FETCH_IMPORT_PKG); },
         "56415243010000000500000001000000500000003900000000000000040000000000000009090000002f706b672f612e6462000100000009030000006462780002000000030300000003000000020000"},
        {"instance", [] { return createProcInstanceArch("dbi", 4, VORN_OP_STOP_INSTANCE); },
         "56415243010000000500000001000000360000003a000000000000000200000001000000090300000064626900020000000304000000"},
        {"common", [] { return commonDesArchWithoutPara(77); },
         "56415243010000003400000001000000200000004d0000000000000000000000"},
        {"status query", vornStatusDesArch,
         "56415243010000003400000001000000200000003e0000000000000000000000"},
        {"ping query", vornActivePingArch,
         "5641524301000000340000000100000020000000410000000000000000000000"},
        {"log status query", queryVersionStateArch,
         "56415243010000003400000001000000200000004d0000000000000000000000"},
        {"backup files query", vornBackupFilesDesArch,
         "56415243010000003400000001000000200000004b0000000000000000000000"},
        {"status reply", [] { return createVornStatusDesArch(3, VORN_OP_QUERY_STATUS); },
         "56415243010000003400000001000000270000003e000000000000000100000001000000020300"},
        {"ping reply", [] { return createVornActivePingArch(-2, VORN_OP_ACTIVE_PING); },
         "56415243010000003400000001000000290000004100000000000000010000000200000007feffffff"},
        {"log status reply", [] { return createVersionStateArch(1, VORN_OP_QUERY_LOG_STATUS); },
         "56415243010000003400000001000000290000004d0000000000000001000000030000000701000000"},
        {"backup files reply", [] { return createVornBackupFilesDesArch("a.bak;b.bak"); },
         "56415243010000000100000001000000350000004b000000000000000100000000000000090b000000612e62616b3b622e62616b00"},
        {"cfgdb backup reply", [] { return createVornCfgdbBackupDesArch("prod", 20170937, 1700000000ULL); },
         "564152430100000005000000010000004400000050000000000000000300000000000000090400000070726f64000100000003b9c83301020000000400f1536500000000"},
        {"schema version reply", [] { return createVornSchemaVersionDesArch(20170937, 42); },
         "56415243010000000500000001000000360000005800000000000000020000000100000003b9c8330102000000042a00000000000000"},
        {"fetch backup file", [] { return createVornFetchCfgdbDesArch("/bk/f.db", 2); },
         "56415243010000000500000001000000390000003900000000000000020000000300000009080000002f626b2f662e64620004000000020200"},
    };
    return cases;
}

TEST(ArchBuilderBytes, EachBuilderWritesTheSameBytes)
{
    // EXPECT rather than ASSERT lets the remaining builders run after a mismatch, and c.name tells
    // which one differs.
    for (const BytesCase &c : bytesCases()) {
        ARCHIVE_OBJ_S *a = c.build();
        EXPECT_EQ(hexOf(a), c.hex) << c.name;
        freeArchiveObj(a);
    }
}

// Guards g_lines, which the hook fills and the failure test clears and searches. The hook's
// signature has no context argument, so the captured lines have to live at file level.
std::mutex g_logMu;
std::vector<std::string> g_lines;
void keepLine(u32, const char *text)
{
    // The text is copied into a string, so a kept line does not depend on how long the logger's
    // buffer lives.
    std::lock_guard<std::mutex> lock(g_logMu);
    g_lines.emplace_back(text);
}

// line is a fragment that one logged line must contain, not a whole line. The error code in the
// middle of a message is left out, which is why some builders appear twice: once for the text
// before the code and once for the text after it.
struct FailureCase {
    const char *name;
    std::function<ARCHIVE_OBJ_S *()> build;
    const char *line;
};

// Each case passes a null where the builder needs text, then expects both a null archive and a
// matching log line.
TEST(ArchBuilderBytes, AFailingItemGivesNoArchiveAndItsLine)
{
    const FailureCase cases[] = {
        {"view part", [] { return createDbDesArch("v", "t", 1, nullptr, 0, "x", 0); },
         "set db des archive failed (error code:"},
        {"view part names itself", [] { return createDbDesArch("v", "t", 1, nullptr, 0, "x", 0); },
         ") when create view db description."},
        {"backup files", [] { return createVornBackupFilesDesArch(nullptr); },
         "QUERY_BACKUP: set db des archive failed (error code:"},
        {"backup files names its reply", [] { return createVornBackupFilesDesArch(nullptr); },
         ") when create vorn backup files description."},
        {"fetch", [] { return createVornFetchCfgdbDesArch(nullptr, 1); },
         ") when create vorn fetch cfgdb description."},
        {"table", [] { return createTableDesArch(nullptr); }, "check param fail when create table description."},
    };
    // Installed before the first build, since the lines are logged while the builders run.
    setVornSeamLogHook(keepLine);
    for (const FailureCase &c : cases) {
        {
            // The inner block releases the lock before c.build(). The builder logs through
            // keepLine, which takes the same non-recursive mutex, so holding it across the build
            // would block. Clearing per case keeps a line of an earlier case from satisfying this
            // one.
            std::lock_guard<std::mutex> lock(g_logMu);
            g_lines.clear();
        }
        ARCHIVE_OBJ_S *a = c.build();
        EXPECT_EQ(a, nullptr) << c.name;
        freeArchiveObj(a);
        std::lock_guard<std::mutex> lock(g_logMu);
        bool found = false;
        for (const std::string &l : g_lines) {
            // One matching line is enough; a builder may log others beside it.
            found = found || l.find(c.line) != std::string::npos;
        }
        EXPECT_TRUE(found) << c.name << ": no line with \"" << c.line << "\"";
    }
    // Removes the hook so that tests running later in this process do not append to g_lines.
    setVornSeamLogHook(nullptr);
}

}  // namespace
