// The daily backup service of a node: the backup thread (enabled by the
// start-work step "proc vorn backup", first run an hour later, then every
// 24 hours, every daily run after the first leaving a protection copy), the
// init-table row "init vorn backup", and the backup alarm raised on the
// master after two failed runs in a row and cleared by the next success.
#ifndef VORN_SERVER_SCHEMA_BACKUP_SERVICE_H
#define VORN_SERVER_SCHEMA_BACKUP_SERVICE_H

#include "platform/types.h"

extern u32 g_backupAllDbFailCount;

// Init-table row "init vorn backup" and its undo.
s32 initDbBackup();
s32 finiDbBackup();
// Start-work step "proc vorn backup" and its undo.
s32 startDbBackup();
s32 stopDbBackup();
// Reports the backup alarm on the master: failed non-zero raises it ("1"),
// 0 clears it ("2"). 0, or -1 when the alarm script failed.
s32 checkAndReportBackupAlarm(s32 failed);

#endif
