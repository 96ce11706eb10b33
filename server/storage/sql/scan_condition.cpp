#include "server/storage/sql/scan_condition.h"

#include <string.h>
#include <strings.h>

namespace {

// Quoted runs of SQL: a string literal, and the three quoted identifier
// forms. A doubled closing quote inside a run is part of it.
struct QuotePair {
    char open;
    char close;
};
const QuotePair kQuotes[] = {{'\'', '\''}, {'"', '"'}, {'`', '`'}, {'[', ']'}};

const QuotePair *quoteOf(char c)
{
    for (const QuotePair &q : kQuotes) {
        if (q.open == c) {
            return &q;
        }
    }
    return nullptr;
}

// The position after the quoted run that opens at text, or nullptr when it
// never closes.
const char *skipQuoted(const char *text, const QuotePair &q)
{
    for (const char *p = text + 1; *p != '\0'; ++p) {
        if (*p != q.close) {
            continue;
        }
        // '' and "" (and ``) stand for one quote; ]] does not exist in SQLite.
        if (q.close != ']' && p[1] == q.close) {
            ++p;
            continue;
        }
        return p + 1;
    }
    return nullptr;
}

// Words that start a query of its own inside a condition.
const char *const kQueryWords[] = {"select", "with", "values"};

bool isWordChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           (unsigned char)c >= 0x80;
}

bool isQueryWord(const char *word, size_t len)
{
    for (const char *q : kQueryWords) {
        if (strlen(q) == len && strncasecmp(word, q, len) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool isContainedCondition(const char *text)
{
    if (text == nullptr) {
        return false;
    }
    int depth = 0;
    const char *p = text;
    while (*p != '\0') {
        if (const QuotePair *q = quoteOf(*p)) {
            p = skipQuoted(p, *q);
            if (p == nullptr) {
                return false;
            }
            continue;
        }
        if (*p == ';' || strncmp(p, "--", 2) == 0 || strncmp(p, "/*", 2) == 0) {
            return false;
        }
        if (isWordChar(*p)) {
            const char *word = p;
            while (isWordChar(*p)) {
                ++p;
            }
            if (isQueryWord(word, (size_t)(p - word))) {
                return false;
            }
            continue;
        }
        if (*p == '(') {
            ++depth;
        } else if (*p == ')' && --depth < 0) {
            return false;
        }
        ++p;
    }
    return depth == 0;
}
