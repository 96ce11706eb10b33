// A text copied into a fixed field of a record: at most size - 1 bytes of it,
// the rest of the field zeroed, so the field always ends in NUL and holds no
// bytes of an earlier text; a NULL text leaves the field empty.
#ifndef VORN_PLATFORM_TEXT_COPY_H
#define VORN_PLATFORM_TEXT_COPY_H

#include <string.h>

inline void vornCopyText(char *out, size_t size, const char *in)
{
    if (size == 0) {
        return;
    }
    memset(out, 0, size);
    if (in != nullptr) {
        memcpy(out, in, strnlen(in, size - 1));
    }
}

#endif
