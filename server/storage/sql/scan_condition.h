// A client's free condition text stays inside the WHERE clause it is put in:
// its parentheses balance outside string literals and quoted identifiers,
// and it holds no comment and no statement terminator there. It is a
// condition on the scanned rows only: it holds no query of its own (the words
// SELECT, WITH and VALUES outside literals and quoted names).
#ifndef VORN_SERVER_STORAGE_SCAN_CONDITION_H
#define VORN_SERVER_STORAGE_SCAN_CONDITION_H

bool isContainedCondition(const char *text);

#endif
