/*
 * Converts digit strings to 64-bit integers through one silent scanner, parseU64, which yields a
 * value and the way the scan ended. The two converting functions pass that outcome to
 * reportRefusal, the one place here that writes to the system log, while the predicate compares it
 * with Complete and logs nothing. No state is kept between calls.
 */
#include "platform/numeric.h"

#include <syslog.h>

#include "platform/syslog_line.h"

using zult::sysLogLine;

namespace {

enum class Parse {
    Complete, // every character was a digit
    Stopped,  // a non-digit ended the number; the value so far counts
    Refused,  // no digits: the value is 0
    Overflow, // beyond 64 bits (or the signed range): the value is 0
};

int digitValue(char c, unsigned base)
{
    int v = -1;
    if (c >= '0' && c <= '9') {
        v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        v = c - 'A' + 10;
    }
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

// Parses the digits of text into value without logging.
Parse parseU64(const char *text, u64 &value)
{
    value = 0;
    if (text == nullptr || text[0] == '\0') {
        return Parse::Refused;
    }
    unsigned base = 10;
    const char *p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    // Testing the first digit ahead of the loop separates Refused from Stopped: "0xg" has its
    // prefix skipped and ends here with 0, while "12a" gets into the loop and keeps 12.
    if (digitValue(*p, base) < 0) {
        return Parse::Refused; // "0x", "-5", "abc": nothing to read
    }
    for (; *p != '\0'; ++p) {
        int d = digitValue(*p, base);
        if (d < 0) {
            return Parse::Stopped;
        }
        // Checked before multiplying, because unsigned arithmetic would wrap silently. In base 10
        // with value 1844674407370955161, a digit 5 gives a bound of the same number and passes,
        // while a digit 6 lowers the bound by one and overflows.
        if (value > (UINT64_MAX - static_cast<u64>(d)) / base) {
            value = 0;
            return Parse::Overflow;
        }
        value = value * base + static_cast<u64>(d);
    }
    return Parse::Complete;
}

void reportRefusal(Parse result, const char *text)
{
    if (result == Parse::Overflow) {
        sysLogLine(LOG_INFO, "Numeric str out of range: (%s).\n", text);
    } else if (result != Parse::Complete) {
        sysLogLine(LOG_INFO, "Not a numbric str: (%s).\n", text);
    }
}

} // namespace

extern "C" {

s32 ZULT_IsUnsignedNumbericStr(const char *text)
{
    u64 value = 0;
    return parseU64(text, value) == Parse::Complete ? 0 : -1;
}

u64 ZULT_StrToU64(const char *text)
{
    if (text == nullptr) {
        return 0;
    }
    u64 value = 0;
    reportRefusal(parseU64(text, value), text);
    return value;
}

s64 ZULT_StrToS64(const char *text)
{
    if (text == nullptr) {
        return 0;
    }
    // One sign is taken off; "--5" leaves "-5", which parseU64 refuses.
    bool negative = text[0] == '-';
    const char *digits = negative ? text + 1 : text;
    u64 magnitude = 0;
    Parse result = parseU64(digits, magnitude);
    const u64 limit = negative ? static_cast<u64>(INT64_MAX) + 1 : static_cast<u64>(INT64_MAX);
    // A scan that overflowed has already set the magnitude to 0, so this catches values that fit
    // u64 but not the signed range.
    if (magnitude > limit) {
        result = Parse::Overflow;
        magnitude = 0;
    }
    reportRefusal(result, text);
    if (!negative) {
        return static_cast<s64>(magnitude);
    }
    // The magnitude 2^63 has no positive s64 counterpart to negate, so INT64_MIN is returned
    // directly.
    return magnitude == static_cast<u64>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<s64>(magnitude);
}

void ZULT_StrToLower(char *text)
{
    if (text == nullptr) {
        return;
    }
    for (char *p = text; *p != '\0'; ++p) {
        if (*p >= 'A' && *p <= 'Z') {
            *p = static_cast<char>(*p - 'A' + 'a');
        }
    }
}

} // extern "C"
