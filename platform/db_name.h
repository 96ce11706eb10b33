// The one rule a database name meets. Admission refuses by it, and every
// later step that makes something of a name (the database's directory and
// file, its consensus log, its view file, its backup and export package,
// an import of it) refuses by the same rule, so that a create that was
// admitted can never fail on apply for its name. The consensus library takes
// it from the program that loads it, like the rest of this layer.
#ifndef VORN_PLATFORM_DB_NAME_H
#define VORN_PLATFORM_DB_NAME_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// True when the name is [A-Za-z0-9_][A-Za-z0-9_.-]{0,30}, holds no ".."
// (a log file's name must not climb, wherever the name is cut), and is none
// of the names that later steps read as something else: "vorn" and
// "VORN_DB_DEFAULT_NAME" stand for all databases, "ExportProductSN.ini" is
// the file an export package keeps its product serial number in. False for
// NULL.
bool vornIsDbName(const char *name);

#ifdef __cplusplus
}
#endif

#endif
