// Object descriptions built from catalogue tables, in the registry's own
// byte layout so that its accessors and every reader work on them alike, and
// the comparisons of table and field schemas.
#ifndef VORN_SERVER_SCHEMA_SCHEMA_PLOV_H
#define VORN_SERVER_SCHEMA_SCHEMA_PLOV_H

#include "outside/objdesc/objdesc.h"
#include "platform/types.h"
#include "server/storage/sql/schema_rows.h"

#define VORN_PLOV_FROM_SCHEMA_MAGIC "NZDF_ADF_AFDADSFK_VORN_PLOV_FROM_SCHEMA_MAGIC_ADFSAFD"

// Builds a description (freed with free); 0, or -1 for NULL arguments or
// short memory.
s32 generatePlovObjFromSchemaTable(const SchemaTableInfo *table, PLOV_OBJ_DESC_S **desc);
// 1 when the description was built here, else 0.
s32 isPlovObjFromSchemaTable(const PLOV_OBJ_DESC_S *desc);
// Frees a description built here; registry descriptions are left alone.
void freeSchemaPlovObj(PLOV_OBJ_DESC_S *desc);
// Algorithm every reader follows: a description built from the catalogue
// entry of a database's table under the read lock, or NULL.
PLOV_OBJ_DESC_S *schemaPlovObj(s32 dbId, const char *objName);

s32 markSchemaTableExistType(SchemaTableInfo *table, u16 type);
s32 aTableSchemaIsSubSetOfBTableSchema(const SchemaTableInfo *a, const SchemaTableInfo *b);
s32 compareSchemaField(const SchemaFieldInfo *x, const SchemaFieldInfo *y);

#endif
