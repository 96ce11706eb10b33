#include "server/storage/scan_condition.h"

#include <string.h>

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
        if (*p == '(') {
            ++depth;
        } else if (*p == ')' && --depth < 0) {
            return false;
        }
        ++p;
    }
    return depth == 0;
}
