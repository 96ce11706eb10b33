// An open of a database by name: a name no database may have is refused by
// the rule a create applies (20); a name no database has answers 3.
#include <string>

#include "server/proto/arch_db_desc.h"
#include "server/request/check_admission.h"
#include "server/request/request_test_support.h"

namespace reqtest {
namespace {

constexpr u16 kOpen = 4;  // admission type of an open request

class OpenCheckTest : public RequestSystem {
protected:
    void SetUp() override
    {
        RequestSystem::SetUp();
        store_->add(0, "vorn_cfg", "vorn_metadata");
        store_->add(1, "d1", "disk_database");
        serveDb(1, "disk_database");
    }
    s32 open(const std::string &name, u32 n)
    {
        ARCHIVE_OBJ_S *archive = openDbDesArch(name.c_str());
        u32 len = 0;
        void *msg = makeMsg(archive, n, &len);
        freeArchiveObj(archive);
        EXPECT_EQ(addRequestIntoCheckQueue(msg, static_cast<s32>(len), kOpen), 0);
        s32 code = -100;
        EXPECT_TRUE(waitUntil([&] { return Replies::get().has(n, &code); })) << "open " << n << " never answered";
        return code;
    }
};

TEST_F(OpenCheckTest, ANameNoDatabaseMayHaveIsRefusedByTheRule)
{
    struct Case {
        std::string name;
        s32 expected;
    } cases[] = {
        {std::string(32, 'l'), VORN_ERR_REQ_REFUSED},
        {"..", VORN_ERR_REQ_REFUSED},
        {std::string(31, 'l'), VORN_ERR_DB_NOT_EXIST},
    };
    u32 n = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(open(c.name, ++n), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace reqtest
