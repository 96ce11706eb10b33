/*
 * Wraps the C library's copy, fill, format and scan functions with checks on the destination's
 * size. Each writer first rejects an unusable destination, then measures the source or the
 * formatted text, and only then writes. The memory copies share refuseCopy, strcpy_s and strcat_s
 * forward to their counted forms, and the variadic printers forward to the va_list ones. sscanf_s
 * knows no destination sizes, so it inspects the format instead. No state is kept between calls.
 */
#include "platform/boundscheck/boundscheck.h"

#include <cstdio>
#include <cstdint>
#include <cstring>

namespace {

// Callers that return an errno_t test again to tell the two causes apart: null or zero size gives
// BC_EINVAL, an oversized one BC_ERANGE.
bool badDest(const void *dest, size_t destMax)
{
    return dest == nullptr || destMax == 0 || destMax > BC_MAX_SIZE;
}

// Treats both as half-open ranges, so blocks that merely touch do not overlap: 6 bytes at 100 and
// 6 at 102 do, 6 at 100 and 6 at 106 do not. Addresses are compared as integers because ordering
// unrelated pointers is not defined by the language.
bool overlaps(const void *a, size_t alen, const void *b, size_t blen)
{
    auto pa = reinterpret_cast<uintptr_t>(a);
    auto pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb + blen && pb < pa + alen;
}

// Scans a format for unbounded string conversions ("%s", "%c", "%[" without width).
bool hasUnboundedConversion(const char *format)
{
    for (const char *p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            // Both percent signs are consumed here, so the s in "%%s" is taken as plain text.
            continue;
        }
        if (*p == '*') {  // assignment suppressed: nothing is written
            continue;
        }
        bool width = false;
        while (*p >= '0' && *p <= '9') {
            width = true;
            ++p;
        }
        if (*p == '$') {  // "%2$s": the digits chose an argument, not a width
            ++p;
            if (*p == '*') {
                continue;
            }
            // In "%1$5s" the 1 picked an argument, so the width is judged afresh from the 5.
            width = false;
            while (*p >= '0' && *p <= '9') {
                width = true;
                ++p;
            }
        }
        // Length modifiers are skipped to reach the conversion letter; otherwise "%ls" would go
        // unnoticed.
        while (*p == 'h' || *p == 'l' || *p == 'L' || *p == 'j' || *p == 'z' || *p == 't' || *p == 'q') {
            ++p;
        }
        if ((*p == 's' || *p == 'c' || *p == '[') && !width) {
            return true;
        }
        // The format ended inside a conversion. Leaving now matters, as the loop's own step would
        // move past the terminator.
        if (*p == '\0') {
            break;
        }
    }
    return false;
}

// The checks memcpy_s and memmove_s share (only a move may overlap): the
// result to give, or kCopyMayGo when the bytes may be copied. A refused
// copy with a usable destination leaves it zeroed.
constexpr errno_t kCopyMayGo = -1;

errno_t refuseCopy(void *dest, size_t destMax, const void *src, size_t count, bool mayOverlap)
{
    if (badDest(dest, destMax)) {
        return dest == nullptr || destMax == 0 ? BC_EINVAL : BC_ERANGE;
    }
    // Decided before the source is looked at, so a zero count succeeds even with a null source and
    // leaves the destination unchanged.
    if (count == 0) {
        return EOK;
    }
    errno_t refused = src == nullptr      ? BC_EINVAL
                      : count > destMax   ? BC_ERANGE_AND_RESET
                      : !mayOverlap && overlaps(dest, count, src, count) ? BC_EOVERLAP_AND_RESET
                                                                         : kCopyMayGo;
    if (refused != kCopyMayGo) {
        // Clears all destMax bytes, not just count. With overlapping blocks this also wipes the
        // part of the source lying in the destination.
        std::memset(dest, 0, destMax);
    }
    return refused;
}

}  // namespace

extern "C" {

errno_t memcpy_s(void *dest, size_t destMax, const void *src, size_t count)
{
    errno_t refused = refuseCopy(dest, destMax, src, count, false);
    if (refused != kCopyMayGo) {
        return refused;
    }
    std::memcpy(dest, src, count);
    return EOK;
}

errno_t memmove_s(void *dest, size_t destMax, const void *src, size_t count)
{
    errno_t refused = refuseCopy(dest, destMax, src, count, true);
    if (refused != kCopyMayGo) {
        return refused;
    }
    std::memmove(dest, src, count);
    return EOK;
}

errno_t memset_s(void *dest, size_t destMax, int c, size_t count)
{
    if (badDest(dest, destMax)) {
        return dest == nullptr || destMax == 0 ? BC_EINVAL : BC_ERANGE;
    }
    if (count > destMax) {
        // An oversized fill still fills the whole destination with c, not with zeros, and then
        // reports the error.
        std::memset(dest, c, destMax);
        return BC_ERANGE_AND_RESET;
    }
    std::memset(dest, c, count);
    return EOK;
}

errno_t strncpy_s(char *dest, size_t destMax, const char *src, size_t count)
{
    if (badDest(dest, destMax)) {
        return dest == nullptr || destMax == 0 ? BC_EINVAL : BC_ERANGE;
    }
    if (src == nullptr) {
        dest[0] = '\0';
        return BC_EINVAL;
    }
    // Reads at most count characters, so the source needs no terminator if count bounds it.
    size_t len = strnlen(src, count);
    // Equality is refused because the terminator needs a byte: size 8 takes 7 characters.
    if (len >= destMax) {
        dest[0] = '\0';
        return BC_ERANGE_AND_RESET;
    }
    if (overlaps(dest, len + 1, src, len + 1)) {
        dest[0] = '\0';
        return BC_EOVERLAP_AND_RESET;
    }
    std::memcpy(dest, src, len);
    dest[len] = '\0';
    return EOK;
}

errno_t strcpy_s(char *dest, size_t destMax, const char *src)
{
    // Using destMax as the count is enough: a source that long or longer measures as destMax,
    // which is refused.
    return strncpy_s(dest, destMax, src, destMax);
}

errno_t strncat_s(char *dest, size_t destMax, const char *src, size_t count)
{
    if (badDest(dest, destMax)) {
        return dest == nullptr || destMax == 0 ? BC_EINVAL : BC_ERANGE;
    }
    size_t have = strnlen(dest, destMax);
    // Reaching destMax means the destination holds no terminator, so there is no end to append to.
    if (src == nullptr || have == destMax) {
        dest[0] = '\0';
        return BC_EINVAL;
    }
    size_t len = strnlen(src, count);
    if (have + len >= destMax) {
        dest[0] = '\0';
        return BC_ERANGE_AND_RESET;
    }
    // The range covers the finished string from its start, so appending a string to itself is
    // refused.
    if (overlaps(dest, have + len + 1, src, len + 1)) {
        dest[0] = '\0';
        return BC_EOVERLAP_AND_RESET;
    }
    std::memcpy(dest + have, src, len);
    dest[have + len] = '\0';
    return EOK;
}

errno_t strcat_s(char *dest, size_t destMax, const char *src)
{
    return strncat_s(dest, destMax, src, destMax);
}

int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *format, va_list ap)
{
    if (badDest(dest, destMax) || format == nullptr) {
        if (dest != nullptr && destMax != 0 && destMax <= BC_MAX_SIZE) {
            dest[0] = '\0';
        }
        return -1;
    }
    // Room for the terminator is set aside: with size 8, a count of 100 gives 7 and a count of 3
    // gives 3. Passing limit + 1 below adds it back, since vsnprintf counts the terminator.
    size_t limit = count < destMax - 1 ? count : destMax - 1;
    int n = std::vsnprintf(dest, limit + 1, format, ap);
    if (n < 0) {
        dest[0] = '\0';
        return -1;
    }
    // n is the length the full text would have had, which is how a cut is noticed.
    if (static_cast<size_t>(n) > limit) {
        // Cut short: the text is kept up to the limit, as the callers that print
        // long lines expect, but the result says it did not fit. A count smaller
        // than the destination asked for truncation on purpose.
        dest[limit] = '\0';
        return count < destMax ? static_cast<int>(limit) : -1;
    }
    return n;
}

int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf_s(dest, destMax, count, format, ap);
    va_end(ap);
    return n;
}

int vsprintf_s(char *dest, size_t destMax, const char *format, va_list ap)
{
    if (badDest(dest, destMax) || format == nullptr) {
        return -1;
    }
    int n = std::vsnprintf(dest, destMax, format, ap);
    // Text that does not fit is dropped entirely, whereas vsnprintf_s keeps what fits. Size 8
    // accepts seven digits and refuses eight.
    if (n < 0 || static_cast<size_t>(n) >= destMax) {
        dest[0] = '\0';
        return -1;
    }
    return n;
}

int sprintf_s(char *dest, size_t destMax, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsprintf_s(dest, destMax, format, ap);
    va_end(ap);
    return n;
}

int sscanf_s(const char *buffer, const char *format, ...)
{
    // The format is checked before any argument is touched. A negative result can also come from
    // the scan itself, when the input ends before the first conversion.
    if (buffer == nullptr || format == nullptr || hasUnboundedConversion(format)) {
        return -1;
    }
    va_list ap;
    va_start(ap, format);
    int n = std::vsscanf(buffer, format, ap);
    va_end(ap);
    return n;
}

}  // extern "C"
