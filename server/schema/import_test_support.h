// Tests' answers for the records of import: the task engine's and the
// fetch step's, as std::function members (an empty one keeps the server's
// answer), and the fetch step's directories.
#ifndef VORN_SERVER_SCHEMA_IMPORT_TEST_SUPPORT_H
#define VORN_SERVER_SCHEMA_IMPORT_TEST_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

#include "server/core/record_fakes_test_support.h"
#include "server/schema/import_fetch.h"
#include "server/schema/import_task.h"

namespace import_test {

struct TaskFakes {
    std::function<s32(std::vector<u16> *)> workNodes;
    std::function<u16()> localNode;
    std::function<s32(u16, ARCHIVE_OBJ_S *, u64, u32, ImportTask *)> send;
    std::function<s32(ImportTask *)> writeLog;
    std::function<s32(ImportTask *)> undoLog;
    std::function<s32(std::vector<std::string> *)> stagedDbs;
    std::function<void(void *, s32, const char *)> answerClient;
    std::function<void()> removeStage;
};

// Installs the fakes as the task engine's record; null restores the
// server's answers.
inline void installTaskFakes(const TaskFakes *fakes)
{
    VornImportTaskEnv env = emptyVornTable<VornImportTaskEnv>();
    offerServerToImportTask(env);
    if (fakes != nullptr) {
        record_fakes::installed<TaskFakes>() = *fakes;
        record_fakes::take<&TaskFakes::workNodes>(env.workNodes);
        record_fakes::take<&TaskFakes::localNode>(env.localNode);
        record_fakes::take<&TaskFakes::send>(env.send);
        record_fakes::take<&TaskFakes::writeLog>(env.writeLog);
        record_fakes::take<&TaskFakes::undoLog>(env.undoLog);
        record_fakes::take<&TaskFakes::stagedDbs>(env.stagedDbs);
        record_fakes::take<&TaskFakes::answerClient>(env.answerClient);
        record_fakes::take<&TaskFakes::removeStage>(env.removeStage);
    }
    (void)setVornImportTaskEnv(env);
}

struct FileFakes {
    std::string stageDir = VORN_IMPORT_STAGE_DIR;
    std::string storeDir = "/ORX/vorn/store";
    std::string nvramDir = "/ORX/vorn/nvram";
    std::function<s32(u16, const char *, const char *)> fetch;
    std::function<s32(char *, u32)> productSN;
    std::function<bool(const char *, u64 *, std::string *)> existing;
    std::function<bool(const char *)> typeKnown;
    std::function<bool(const char *)> typeImportable;
    std::function<bool(const char *)> nvramCopy;
};

// Installs the fakes as the fetch step's record and directories; null
// restores the server's answers and the node's directories.
inline void installFileFakes(const FileFakes *fakes)
{
    VornImportEnv env = emptyVornTable<VornImportEnv>();
    offerServerToImport(env);
    if (fakes != nullptr) {
        record_fakes::installed<FileFakes>() = *fakes;
        record_fakes::take<&FileFakes::fetch>(env.fetch);
        record_fakes::take<&FileFakes::productSN>(env.productSN);
        record_fakes::take<&FileFakes::existing>(env.existing);
        record_fakes::take<&FileFakes::typeKnown>(env.typeKnown);
        record_fakes::take<&FileFakes::typeImportable>(env.typeImportable);
        record_fakes::take<&FileFakes::nvramCopy>(env.nvramCopy);
        const VornImportDirs dirs {fakes->stageDir, fakes->storeDir, fakes->nvramDir};
        setVornImportDirs(&dirs);
    } else {
        setVornImportDirs(nullptr);
    }
    (void)setVornImportEnv(env);
}

}  // namespace import_test

#endif
