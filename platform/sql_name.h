// The one rule a table or column name meets when it is looked up: SQLite
// names tables and columns without regard to ASCII letter case, so every
// lookup of a name (the registry of object descriptions, the schema
// catalogue, the check index, a scan's table list, the subscriptions) takes
// two names that differ only so as one. Bytes outside A-Z and a-z compare
// as they are. Inline, so the outside libraries below the server share it
// without linking this layer.
#ifndef VORN_PLATFORM_SQL_NAME_H
#define VORN_PLATFORM_SQL_NAME_H

#include <stddef.h>

// The byte as a name lookup sees it: an ASCII capital as its small letter.
inline char foldSqlNameChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// True when the first `max` bytes of the two names (or both up to their
// terminators, when shorter) are one name. A NULL name is the same only as
// another NULL name.
inline bool isSameSqlName(const char *a, const char *b, size_t max = static_cast<size_t>(-1))
{
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    for (size_t i = 0; i < max; i++) {
        if (foldSqlNameChar(a[i]) != foldSqlNameChar(b[i])) {
            return false;
        }
        if (a[i] == '\0') {
            return true;
        }
    }
    return true;
}

#endif
