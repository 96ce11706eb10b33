/*
 * Decides whether a string may name a database by tests in turn: length and "..", then each
 * character, then an exact match with the reserved names; it keeps no state.
 */
#include "platform/db_name.h"

#include <string.h>

namespace {

constexpr size_t kMaxDbNameLen = 31;

// Names a later step reads as something other than one database.
const char *const kReservedNames[] = {"vorn", "VORN_DB_DEFAULT_NAME", "ExportProductSN.ini"};

bool isNameChar(char c, bool first)
{
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return plain || (!first && (c == '.' || c == '-'));
}

}  // namespace

extern "C" bool vornIsDbName(const char *name)
{
    if (name == nullptr) {
        return false;
    }
    // Scans at most 32 bytes, so 32 means too long, and strstr is then never reached.
    size_t len = strnlen(name, kMaxDbNameLen + 1);
    if (len == 0 || len > kMaxDbNameLen || strstr(name, "..") != nullptr) {
        return false;
    }
    for (size_t i = 0; i < len; ++i) {
        if (!isNameChar(name[i], i == 0)) {
            return false;
        }
    }
    for (const char *reserved : kReservedNames) {
        if (strcmp(name, reserved) == 0) {
            return false;
        }
    }
    return true;
}
