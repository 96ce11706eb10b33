// Bounds-checked memory and string functions, in the form the array's code calls
// them: every writer takes the destination's size and never writes past it, a
// string result is always terminated, and a non-zero (copy, fill) or negative
// (formatting) result reports an error. On error the destination of a string
// function holds the empty string.
#ifndef VORN_PLATFORM_BOUNDSCHECK_H
#define VORN_PLATFORM_BOUNDSCHECK_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int errno_t;

// Error results of the copy and fill functions.
#define EOK 0
#define BC_EINVAL 22        // null pointer or zero size
#define BC_ERANGE 34        // size above BC_MAX_SIZE
#define BC_ERANGE_AND_RESET 162  // source larger than the destination; destination cleared
#define BC_EOVERLAP_AND_RESET 182 // source and destination overlap; destination cleared

// Sizes above this are taken for a negative number passed by mistake.
#define BC_MAX_SIZE ((size_t)0x7fffffffUL)

errno_t memcpy_s(void *dest, size_t destMax, const void *src, size_t count);
errno_t memmove_s(void *dest, size_t destMax, const void *src, size_t count);
errno_t memset_s(void *dest, size_t destMax, int c, size_t count);
errno_t strcpy_s(char *dest, size_t destMax, const char *src);
errno_t strncpy_s(char *dest, size_t destMax, const char *src, size_t count);
errno_t strcat_s(char *dest, size_t destMax, const char *src);
errno_t strncat_s(char *dest, size_t destMax, const char *src, size_t count);

// Formatting: at most min(count, destMax - 1) characters are written, then the
// terminator. The result is the number of characters written, or -1 when the
// arguments are bad, formatting failed, or the text was cut short by the
// destination's size (count >= destMax). A count below destMax asks for the
// cut on purpose: the text is kept up to count characters and that is success.
int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *format, va_list ap)
    __attribute__((format(printf, 4, 0)));
int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int sprintf_s(char *dest, size_t destMax, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int vsprintf_s(char *dest, size_t destMax, const char *format, va_list ap)
    __attribute__((format(printf, 3, 0)));

// Scanning: the C library's sscanf; every "%s", "%c" and "%[" conversion must
// carry a field width so that it cannot overrun its destination, otherwise the
// call is refused with -1 before anything is written.
int sscanf_s(const char *buffer, const char *format, ...);

#ifdef __cplusplus
}
#endif

#endif
