// The names of a virtual database's tables inside its real database, both
// ways: a table t of virtual database -100 with serial number 0 is t_100_0
// there, and a name of that form gives back t and -100. A free-text
// condition is rewritten the same way, and refused when it could reach
// past the virtual database's own tables.
#ifndef VORN_SERVER_VIRTUAL_VIR_CONV_NAME_H
#define VORN_SERVER_VIRTUAL_VIR_CONV_NAME_H

#include "platform/types.h"

constexpr u32 VORN_VIR_CONV_NAME_LEN = 64;
// A converted condition fits this many bytes with its terminator.
constexpr u32 VORN_VIR_EXPR_LEN = 2048;

// The table is one of the database type's own tables.
bool isTableOfVirDbType(const char *name, const char *dbType);
// The mapped name of the table: 0, or -1 (out untouched) when it would pass
// 63 characters; a longer name is never cut into another database's.
s32 tableConversion(const char *name, char out[VORN_VIR_CONV_NAME_LEN], s32 virDbId, u32 sn);
// The table's own name from a mapped one (everything before the
// second-to-last '_'): 0, or -1 when the name is not of the mapped form.
s32 tableReversion(char out[VORN_VIR_CONV_NAME_LEN], const char *name);
// The virtual database id a mapped name carries: 0, or -1.
s32 getVirDbIdFromTableName(const char *name, s32 *virDbId);

// The condition with every qualifier that names a table of the type
// replaced by its mapped name, into out (VORN_VIR_EXPR_LEN bytes): 0, or -1
// when the condition holds a subquery (SELECT, WITH, VALUES, or IN before a
// table name), a qualifier that is not a table of the type, a name quoted
// in a way this rewrite does not read, an unterminated literal, or does not
// fit.
s32 expressionConversion(char *out, const char *expr, s32 virDbId, u32 sn, const char *dbType);

#endif
