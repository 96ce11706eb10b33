// The words of a write as vornc takes them, on its command line or as one
// line of standard input: "insert|update TABLE KEY COLUMN VALUE [COLUMN
// VALUE]..." (the columns of one row, sent in one request) or "delete TABLE
// KEY". A VALUE "@FILE" is the content of FILE, "@-" standard input, "@@x"
// the text "@x".
#ifndef VORN_TOOLS_VORNC_VORNC_SET_INPUT_H
#define VORN_TOOLS_VORNC_VORNC_SET_INPUT_H

#include <string>
#include <vector>

#include "tools/vornc/vornc_db.h"

namespace vornc {

// A line cut into words at blanks; "double quotes" keep blanks, and inside
// them a backslash before a quote or a backslash stands for that character.
// False with why for an open quote.
bool splitWords(const std::string &line, std::vector<std::string> *words, std::string *why);

// The operations of one write; false with why when the words are no write, a
// column is named twice, or a value file cannot be read. stdinAllowed: "@-"
// may read standard input (not when the writes themselves come from there).
bool parseWrite(const std::vector<std::string> &words, const std::string &object, bool stdinAllowed,
                std::vector<SetOperation> *ops, std::string *why);

}  // namespace vornc

#endif
