// Tests read a scan reply as a client reads it: through the wire, each cell
// as text.
#ifndef VORN_SERVER_STORAGE_RESULT_ROWS_TEST_SUPPORT_H
#define VORN_SERVER_STORAGE_RESULT_ROWS_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/proto/arch_query_result.h"
#include "server/proto/vorn_mem.h"

namespace storage_test {

// The rows of a scan reply, each cell as text, read as a client reads them.
inline std::vector<std::vector<std::string>> resultRows(ARCHIVE_OBJ_S *built)
{
    std::vector<std::vector<std::string>> out;
    if (built == nullptr) {
        return out;
    }
    u32 wireLen = 0;
    getArchiveObjLen(built, &wireLen);
    std::vector<u8> wire(wireLen);
    serArchiveObj(built, wire.data(), wireLen);
    ARCHIVE_OBJ_S *a = deserArchiveObj(wire.data(), wireLen);
    u64 opcode = 0;
    IArchiveStartObjOper(a, &opcode);
    u8 *blob = nullptr;
    u32 len = 0;
    IArchiveResultSummaryBlob(a, &blob, &len);
    ARCHIVE_OBJ_S *summary = deserArchiveObj(blob, len);
    VornResultColumn *cols = nullptr;
    u32 n = 0;
    EXPECT_EQ(0, IArchiveResultSummary(summary, &cols, &n));
    while (IArchiveStartObjOper(a, &opcode) == 0) {
        std::vector<VornResultCell> cells(n);
        VornResultContext rc{a, n, cols, cells.data()};
        EXPECT_EQ(0, IArchiveResultRecord(&rc));
        std::vector<std::string> row;
        for (auto &c : cells) {
            row.push_back(c.value.type == VORN_CELL_STRING ? std::string(c.value.value.str, c.value.length)
                                                           : std::to_string(c.value.value.s));
        }
        out.push_back(row);
    }
    freeVornMemSub(cols);
    freeArchiveObj(summary);
    freeArchiveObj(a);
    return out;
}

}  // namespace storage_test

#endif
