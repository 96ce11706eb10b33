// Numeric strings of the platform layer: decimal, or hexadecimal after "0x"/"0X".
// Refused texts (no digits, a value beyond 64 bits) give 0, which callers read as
// "absent", and are reported to the system log.
#ifndef VORN_PLATFORM_NUMERIC_H
#define VORN_PLATFORM_NUMERIC_H

#include "platform/types.h"

#ifdef __cplusplus
extern "C" {
#endif

// 0 when the text is a run of decimal digits or "0x"/"0X" followed by
// hexadecimal digits, and its value fits 64 bits; -1 otherwise (also for null,
// the empty text and a bare "0x").
s32 ZULT_IsUnsignedNumbericStr(const char *text);

// Value of the text. At the first character that is not a digit the value read
// so far is returned (with the line "Not a numbric str: (%s).\n"). Null, empty
// text, a prefix without digits and values beyond 64 bits give 0.
u64 ZULT_StrToU64(const char *text);

// A leading "-" negates ZULT_StrToU64 of the rest; values outside the signed
// 64-bit range give 0. 0 for null.
s64 ZULT_StrToS64(const char *text);

// Lower-cases ASCII letters in place; null is left alone.
void ZULT_StrToLower(char *text);

#ifdef __cplusplus
}
#endif

#endif
