/*
 * Keeps bounded lists of backup file names and deletes the file of an entry that is pushed out.
 * Loading a directory feeds its names through addToBackupFileList, so the limit of three applies
 * there too. Readers copy names out under the shared lock, and changes take the lock exclusively.
 */
#include "server/schema/backup_list.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "server/core/vorn_file_util.h"
#include "server/proto/vorn_log.h"
#include "server/proto/vorn_mem.h"

BackupFileList s_vornDbBackupFileList;
BackupFileList s_vornDbBackupProtectFileList;

s32 addToBackupFileList(const char *name, BackupFileList *list, const char *dir)
{
    // Names of up to 255 characters pass, which is what the listing's line length allows for.
    if (name == nullptr || list == nullptr || dir == nullptr || name[0] == '\0' ||
        strlen(name) >= VORN_BACKUP_NAME_LEN) {
        return -1;
    }
    std::unique_lock<std::shared_mutex> guard(list->lock);
    auto same = std::find(list->files.begin(), list->files.end(), name);
    if (same != list->files.end()) {
        // The same file written again: it is the newest now, and it must
        // not be deleted as the oldest later while it is listed twice.
        list->files.erase(same);
    } else if (list->count() >= VORN_BACKUP_KEEP_NUM) {
        // The name leaves the list even when its file cannot be deleted; that failure is only
        // logged and the new name still goes in.
        std::string oldest = std::string(dir) + "/" + list->files.front();
        list->files.pop_front();
        if (remove(oldest.c_str()) != 0) {
            VORN_LOG_WARN("remove old backup file(%s) failed.", oldest.c_str());
        }
    }
    list->files.emplace_back(name);
    return 0;
}

s32 uploadDbBackupFileList(const char *dir, BackupFileList *list)
{
    if (dir == nullptr || list == nullptr) {
        return -1;
    }
    struct dirent **entries = nullptr;
    // Sorting by name puts date-stamped files oldest first, the order the list needs. The list is
    // not cleared here, so names already in it count towards the limit.
    int n = scandir(dir, &entries, nullptr, alphasort);
    if (n <= 0) {
        free(entries);
        VORN_LOG_INFO("no backup file now.");
        return 0;
    }
    s32 ret = 0;
    // After a failed add the loop still runs to the end, because scandir allocated each entry
    // separately and they must be freed.
    for (int i = 0; i < n; i++) {
        const char *name = entries[i]->d_name;
        if (ret == 0 && strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
            std::string path = std::string(dir) + "/" + name;
            struct stat st {};
            // lstat does not follow links, so a link to a regular file is removed and not listed.
            if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
                // A staging directory of an interrupted run, or anything else
                // that is not a backup file.
                (void)vornRemoveTree(path.c_str());
            } else if (addToBackupFileList(name, list, dir) != 0) {
                VORN_LOG_ERR("vorn server add to backup file queue failed.");
                ret = -1;
            }
        }
        free(entries[i]);
    }
    free(entries);
    return ret;
}

void clearDbBackupFileList(BackupFileList *list)
{
    if (list == nullptr) {
        return;
    }
    std::unique_lock<std::shared_mutex> guard(list->lock);
    list->files.clear();
}

s32 getBackupFileList(BackupFileList *list, std::vector<std::string> *out)
{
    if (list == nullptr || out == nullptr) {
        return -1;
    }
    std::shared_lock<std::shared_mutex> guard(list->lock);
    out->assign(list->files.begin(), list->files.end());
    return 0;
}

s32 getBackupFileListById(BackupFileList *list, u32 index, std::string *name)
{
    if (list == nullptr || name == nullptr) {
        return -1;
    }
    std::shared_lock<std::shared_mutex> guard(list->lock);
    // Tested under the same lock as the read below, so the list cannot shrink in between.
    if (index >= list->count()) {
        return -1;
    }
    *name = list->files[index];
    return 0;
}

s32 getAllBackupFiles(char **text)
{
    if (text == nullptr) {
        return -1;
    }
    // Formatting works on a copy, so the list's lock is not held during it. The ids are positions
    // in that copy and shift once the list drops or moves an entry.
    std::vector<std::string> files;
    (void)getBackupFileList(&s_vornDbBackupFileList, &files);
    // The longest line with a one-digit id is 7 + 1 + 11 + 255 + 1 = 275 characters, and byte 276
    // holds the terminator.
    size_t size = files.empty() ? 1 : files.size() * VORN_BACKUP_LIST_LINE_LEN;
    auto *out = static_cast<char *>(allocVornMem(static_cast<s32>(size)));
    if (out == nullptr) {
        VORN_LOG_ERR("alloc mem fail.");
        VORN_LOG_ERR("get all backup info fail.");
        return -1;
    }
    size_t used = 0;
    for (size_t i = 0; i < files.size(); i++) {
        int n = snprintf(out + used, size - used, "fileId:%zu, fileName:%s\n", i, files[i].c_str());
        // snprintf returns the length it wanted, not what it wrote. The cap keeps used on the
        // terminator at most, so size - used stays at least 1.
        used += n > 0 ? std::min(static_cast<size_t>(n), size - used - 1) : 0;
    }
    *text = out;
    return 0;
}
