// An imported virtual metadata database replaces every row of the one in
// service, the kept row of the lowest id given included: without it, the
// next start would read its lowest id from the package and hand out again
// ids that clients already hold. The import keeps that id as a row marked
// deleted in the imported file.
#ifndef VORN_SERVER_VIRTUAL_VIR_IMPORT_IDS_H
#define VORN_SERVER_VIRTUAL_VIR_IMPORT_IDS_H

#include "platform/types.h"

// The lowest id of the file's rows: 0 with *lowest (0 when it has none),
// -1 when the file cannot be read.
s32 lowestVirDbIdOfFile(const char *path, s32 *lowest);
// Keeps the lowest id the database in service (`livePath`) ever gave in the
// imported file (`importedPath`): a row marked deleted is added there when
// the service's lowest id is below every imported one. 0, or -1 when a file
// cannot be read or written.
s32 keepLowestVirDbIdOverImport(const char *livePath, const char *importedPath);

#endif
