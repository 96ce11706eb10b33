/*
 * Turns one write, given as a line of text or as ready words, into the operations to send.
 * splitWords cuts a line into words, honouring quotes; parseWrite checks the words against the
 * form of insert, update or delete and makes one operation for each column, or a single one for a
 * delete. Values may be fetched from a file or standard input on the way. Failures return false
 * with the reason in *why.
 */
#include "tools/vornc/vornc_set_input.h"

#include <fstream>
#include <iostream>
#include <iterator>

#include "server/proto/vorn_msg_code.h"

namespace vornc {
namespace {

// A word is its own value unless it starts with @ and has more behind it; a lone "@" stays as it
// is. "@@name" stands for the literal "@name".
bool readValue(const std::string &word, bool stdinAllowed, std::string *value, std::string *why)
{
    if (word.size() < 2 || word[0] != '@') {
        *value = word;
        return true;
    }
    if (word[1] == '@') {
        *value = word.substr(1);
        return true;
    }
    std::string path = word.substr(1);
    if (path == "-") {
        if (!stdinAllowed) {
            *why = "@- cannot be used while the writes come from standard input";
            return false;
        }
        value->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *why = "cannot read the value file " + path;
        return false;
    }
    // The bytes are taken as they are, so a newline at the end of the file becomes part of the
    // value.
    value->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

struct Kind {
    const char *word;
    u64 opcode;
};
constexpr Kind kKinds[] = {{"insert", VORN_OP_INSERT}, {"update", VORN_OP_UPDATE}, {"delete", VORN_OP_DELETE}};

}  // namespace

// A quote is special only at the start of a word: a"b is one word with the quote in it, while "a"b
// gives the two words a and b. On failure *words keeps what was cut before the open quote.
bool splitWords(const std::string &line, std::vector<std::string> *words, std::string *why)
{
    words->clear();
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            i++;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            for (i++; i < line.size() && line[i] != '"'; i++) {
                // A backslash escapes only a quote or another backslash; before other characters,
                // as in \n, it stays in the word.
                if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                    i++;
                }
                word += line[i];
            }
            if (i >= line.size()) {
                *why = "a quote is not closed";
                return false;
            }
            i++;
        } else {
            for (; i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r'; i++) {
                word += line[i];
            }
        }
        // Reached for "" too, which is how an empty value is written.
        words->push_back(word);
    }
    return true;
}

// *ops is empty after each failure, even one found at a later column, so half a write is never
// left behind.
bool parseWrite(const std::vector<std::string> &words, const std::string &object, bool stdinAllowed,
                std::vector<SetOperation> *ops, std::string *why)
{
    ops->clear();
    const Kind *kind = nullptr;
    for (const Kind &k : kKinds) {
        if (!words.empty() && words[0] == k.word) {
            kind = &k;
        }
    }
    if (kind == nullptr) {
        *why = "a write starts with insert, update or delete";
        return false;
    }
    if (kind->opcode == VORN_OP_DELETE) {
        if (words.size() != 3) {
            *why = "delete takes a table and a key";
            return false;
        }
        // A delete concerns the whole row, so the places for column and value stay empty.
        ops->push_back(SetOperation{kind->opcode, words[1], words[2], "", "", object});
        return true;
    }
    // "insert T K C V" has 5 words, leaving 2 after the first three, one pair; a sixth word would
    // be a column without a value and is refused.
    if (words.size() < 5 || (words.size() - 3) % 2 != 0) {
        *why = std::string(kind->word) + " takes a table, a key and COLUMN VALUE pairs";
        return false;
    }
    for (size_t i = 3; i < words.size(); i += 2) {
        // Checked before the value is read, so a repeated column does not open its file or use up
        // standard input.
        for (const SetOperation &op : *ops) {
            if (op.column == words[i]) {
                *why = "column " + words[i] + " is named twice";
                ops->clear();
                return false;
            }
        }
        std::string value;
        if (!readValue(words[i + 1], stdinAllowed, &value, why)) {
            ops->clear();
            return false;
        }
        ops->push_back(SetOperation{kind->opcode, words[1], words[2], words[i], value, object});
    }
    return true;
}

}  // namespace vornc
