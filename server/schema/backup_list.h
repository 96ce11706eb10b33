// The lists of backup files a node keeps: the daily backups and their
// protection copies, each at most three files, oldest first. A list is
// loaded from its directory at start; adding a fourth file drops the oldest
// entry and deletes its file.
#ifndef VORN_SERVER_SCHEMA_BACKUP_LIST_H
#define VORN_SERVER_SCHEMA_BACKUP_LIST_H

#include <deque>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/types.h"

constexpr u32 VORN_BACKUP_KEEP_NUM = 3;
constexpr u32 VORN_BACKUP_NAME_LEN = 256;
// One line of the listing: "fileId:%d, fileName:%s\n" with room for a name.
constexpr u32 VORN_BACKUP_LIST_LINE_LEN = 276;

struct BackupFileList {
    std::shared_mutex lock;
    std::deque<std::string> files;  // oldest first
    u32 count() const { return static_cast<u32>(files.size()); }
};

extern BackupFileList s_vornDbBackupFileList;
extern BackupFileList s_vornDbBackupProtectFileList;

// Appends a name (the newest). A list already holding three drops its oldest
// entry and deletes that file in dir. A name already listed (a second run
// within the same second writes the same file) moves to the newest place
// instead of being listed twice. 0, or -1 for a name that is empty or too
// long.
s32 addToBackupFileList(const char *name, BackupFileList *list, const char *dir);
// Loads the list from its directory: entries that are not regular files are
// removed recursively, regular files are added in name order (so only the
// three last in that order survive). 0, or -1.
s32 uploadDbBackupFileList(const char *dir, BackupFileList *list);
// Forgets every entry; the files stay.
void clearDbBackupFileList(BackupFileList *list);
// Copies of the entries, oldest first.
s32 getBackupFileList(BackupFileList *list, std::vector<std::string> *out);
// The index-th entry; -1 when there is none.
s32 getBackupFileListById(BackupFileList *list, u32 index, std::string *name);
// The listing of the daily backups, one line "fileId:%d, fileName:%s\n" per
// entry from id 0, oldest first; an empty text for an empty list. The text
// is released with freeVornMemSub. 0, or -1 when memory is short.
s32 getAllBackupFiles(char **text);

#endif
