// Export: one database, or every exportable one, copied with the metadata
// database and the product serial number into a package ("<name>.tgz")
// delivered into a directory of the client's node.
#ifndef VORN_SERVER_SCHEMA_EXPORT_REQUEST_H
#define VORN_SERVER_SCHEMA_EXPORT_REQUEST_H

#include "platform/types.h"

#define VORN_EXPORT_BASE_DIR "/ORX/zozove_data"
#define VORN_EXPORT_BASE_DIR_FALLBACK "/ORX/vorn/store"
#define VORN_EXPORT_CONTENT_DIR "vorn_export"
#define VORN_EXPORT_TAR_DIR "vorn_export_tar"
#define VORN_EXPORT_SN_FILE "ExportProductSN.ini"
#define VORN_COMPRESS_SCRIPT "/ORX/script/vorn_compress_db_file.sh"
constexpr u32 VORN_EXPORT_TRANSFER_NUMBER = 60;

using ExportFunc = s32 (*)(const char *dbName, const char *base);
struct ExportRow {
    u32 option;
    ExportFunc func;
};
extern const ExportRow exportTable[2];

// Handler of the management queue (opcode 55); answers the client with OK
// or the error code.
s32 procVornExportReq(void *msg, u32 length);

// The answer to an export of one database by name for its store type:
// VORN_ERR_NOT_DISK_DB for a view or in-memory database, which are not
// exported; 0 for a disk database, and for one not known (its admission
// says it does not exist).
s32 exportKindCheck(u32 storeType);

// 0, -1, or VORN_ERR_EXPORT_TRANSFER (93) when the delivery failed.
s32 exportVornFile(u16 nodeId, const char *clientDir, const char *dbName, u32 option, const char *base);
s32 exportSingleDb(const char *dbName, const char *base);
s32 exportALLDB(const char *dbName, const char *base);
// Copies one database (the metadata database too) into the contents
// directory of the base.
s32 exportSingleDB(const char *dbName, const char *base);
s32 transportDbFile(const char *base, const char *dbName, u16 nodeId, const char *clientDir, u32 number);
s32 cleanExportTmpFile(const char *base);
s32 saveCurProductSN(const char *productSN, const char *base);

#endif
