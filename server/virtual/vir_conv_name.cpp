/*
 * Maps table names of a virtual database to the names used in its real database and back, and
 * rewrites the free-text condition of a scan in the same way. The way back relies on the form of a
 * mapped name: its last two fields, set off by '_', are numbers, and the first of them is the
 * virtual id without its minus sign. expressionConversion runs an ExprRewriter once over the text,
 * which checks and maps the names before a dot and gives up at the first part it refuses.
 */
#include "server/virtual/vir_conv_name.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "outside/objdesc/objdesc.h"
#include "server/proto/vorn_log.h"
#include "server/virtual/vir_db_info.h"

namespace {

bool allDigits(std::string_view s)
{
    if (s.empty() || s.size() > 31) {
        return false;
    }
    for (char c : s) {
        if (!isdigit((unsigned char)c)) {
            return false;
        }
    }
    return true;
}

// The positions of the last two '_' of a mapped name whose two last fields
// are numbers; false when the name is not of that form.
bool mappedParts(std::string_view name, size_t *second, size_t *last)
{
    // In T_1_20_7 the last '_' is at 6 and the one before it at 3, so the fields are 20 and 7 and
    // the own name is T_1. Searching from the right lets the own name contain '_' itself.
    size_t l = name.rfind('_');
    if (l == std::string_view::npos || l == 0) {
        return false;
    }
    size_t s = name.rfind('_', l - 1);
    if (s == std::string_view::npos || s == 0) {
        return false;
    }
    if (!allDigits(name.substr(s + 1, l - s - 1)) || !allDigits(name.substr(l + 1))) {
        return false;
    }
    *second = s;
    *last = l;
    return true;
}

bool isWordChar(char c) { return isalnum((unsigned char)c) || c == '_' || c == '$'; }

bool sameWord(const std::string &word, const char *keyword) { return strcasecmp(word.c_str(), keyword) == 0; }

// One pass over the condition: literals are copied as they are, every name
// is looked at, and a name before '.' is a qualifier.
class ExprRewriter {
public:
    // expr and dbType are kept as a view and a pointer, not copied, so both must outlive the
    // object.
    ExprRewriter(const char *expr, s32 virDbId, u32 sn, const char *dbType)
        : in_(expr), virDbId_(virDbId), sn_(sn), dbType_(dbType)
    {
    }

    // Each step appends what it read to out_ and moves pos_ past it, so the loop ends. After a
    // refusal out_ is half written and must not be used.
    bool run()
    {
        while (pos_ < in_.size()) {
            char c = in_[pos_];
            bool ok = true;
            if (c == '\'') {
                ok = copyLiteral();
            } else if (c == '"') {
                ok = quotedName();
            } else if (c == '[' || c == '`') {
                return refuse("a name quoted with [ or `");
            } else if (isdigit((unsigned char)c) || (c == '.' && pos_ + 1 < in_.size() &&
                                                       isdigit((unsigned char)in_[pos_ + 1]))) {
                // This branch comes before the word test because isWordChar accepts digits too. A
                // text like .5 also lands here, since a digit follows the dot.
                copyNumber();
            } else if (isWordChar(c)) {
                ok = bareName();
            } else {
                out_ += c;
                pos_++;
            }
            if (!ok) {
                return false;
            }
        }
        return true;
    }
    const std::string &result() const { return out_; }

private:
    bool refuse(const char *why)
    {
        VORN_LOG_WARN("VORN_VIR: condition of virdb %d refused: %s.", virDbId_, why);
        return false;
    }

    bool copyLiteral()
    {
        size_t end = pos_ + 1;
        while (true) {
            end = in_.find('\'', end);
            if (end == std::string_view::npos) {
                return refuse("an unterminated literal");
            }
            // Two quotes in a row stand for one inside the literal. In 'it''s' the quotes at 3 and
            // 4 are skipped, the one at 6 ends it, and 7 characters are copied.
            if (end + 1 < in_.size() && in_[end + 1] == '\'') {
                end += 2;
                continue;
            }
            break;
        }
        out_.append(in_.substr(pos_, end + 1 - pos_));
        pos_ = end + 1;
        return true;
    }

    // Takes letters along, so the x1F of 0x1F is not read as a name. In 1e-5 it stops at the
    // minus, which run copies, and the 5 follows as a second number; the text comes out unchanged.
    void copyNumber()
    {
        size_t end = pos_;
        while (end < in_.size() && (isWordChar(in_[end]) || in_[end] == '.')) {
            end++;
        }
        out_.append(in_.substr(pos_, end - pos_));
        pos_ = end;
    }

    // The next character after blanks is '.': the name just read qualifies.
    bool beforeDot() const
    {
        size_t p = pos_;
        while (p < in_.size() && isspace((unsigned char)in_[p])) {
            p++;
        }
        return p < in_.size() && in_[p] == '.';
    }
    bool beforeParen() const
    {
        size_t p = pos_;
        while (p < in_.size() && isspace((unsigned char)in_[p])) {
            p++;
        }
        return p < in_.size() && in_[p] == '(';
    }

    bool qualifier(const std::string &name, bool quoted)
    {
        if (!isTableOfVirDbType(name.c_str(), dbType_)) {
            return refuse("a qualifier that is not one of the database's own tables");
        }
        char mapped[VORN_VIR_CONV_NAME_LEN] = {};
        if (tableConversion(name.c_str(), mapped, virDbId_, sn_) != 0) {
            return false;
        }
        out_ += quoted ? "\"" + std::string(mapped) + "\"" : std::string(mapped);
        return true;
    }

    bool quotedName()
    {
        size_t end = in_.find('"', pos_ + 1);
        if (end == std::string_view::npos) {
            return refuse("an unterminated quoted name");
        }
        if (end + 1 < in_.size() && in_[end + 1] == '"') {
            return refuse("a quoted name with a quote inside");
        }
        std::string name(in_.substr(pos_ + 1, end - pos_ - 1));
        size_t start = pos_;
        // pos_ has to pass the closing quote first, because beforeDot looks ahead from pos_. A
        // name without a dot after it is copied with its quotes.
        pos_ = end + 1;
        if (beforeDot()) {
            return qualifier(name, true);
        }
        out_.append(in_.substr(start, pos_ - start));
        return true;
    }

    bool bareName()
    {
        size_t end = pos_;
        while (end < in_.size() && isWordChar(in_[end])) {
            end++;
        }
        std::string word(in_.substr(pos_, end - pos_));
        pos_ = end;
        if (sameWord(word, "SELECT") || sameWord(word, "WITH") || sameWord(word, "VALUES")) {
            return refuse("a subquery");
        }
        // IN (1, 2) passes, while IN T1 is refused, as T1 would be a table name that no dot marks
        // for mapping. IN (SELECT ...) passes here and is refused when SELECT is reached.
        if (sameWord(word, "IN") && !beforeParen()) {
            return refuse("IN before a table name");
        }
        if (beforeDot()) {
            return qualifier(word, false);
        }
        out_ += word;
        return true;
    }

    std::string_view in_;
    size_t pos_ = 0;
    std::string out_;
    s32 virDbId_;
    u32 sn_;
    const char *dbType_;
};

}  // namespace

bool isTableOfVirDbType(const char *name, const char *dbType)
{
    PLOV_OBJ_DESC_S **descs = nullptr;
    u32 count = 0;
    if (name == nullptr || dbType == nullptr || findObjectDescsByDbTypeAndTableName(dbType, name, &descs, &count) != 0) {
        return false;
    }
    // The list is freed in either case; count is a separate value and stays valid. A lookup that
    // succeeds with no entries still means no.
    freeObjectDescList(descs);
    return count > 0;
}

s32 tableConversion(const char *name, char out[VORN_VIR_CONV_NAME_LEN], s32 virDbId, u32 sn)
{
    if (name == nullptr || strnlen(name, 128) >= 128) {
        VORN_LOG_ERR("VORN_VIR: table name to convert is missing or too long.");
        return -1;
    }
    char mapped[128] = {};
    memcpy(mapped, name, strlen(name));
    if (makeVirDbName(mapped, virDbId, sn) != 0) {
        return -1;
    }
    // Copies a fixed number of bytes, so out must hold VORN_VIR_CONV_NAME_LEN, and that constant
    // must not exceed the 128 bytes of mapped.
    memcpy(out, mapped, VORN_VIR_CONV_NAME_LEN);
    out[VORN_VIR_CONV_NAME_LEN - 1] = '\0';
    return 0;
}

s32 tableReversion(char out[VORN_VIR_CONV_NAME_LEN], const char *name)
{
    if (name == nullptr) {
        VORN_LOG_ERR("VORN_VIR: reversion table failed, ackTable is NULL.");
        return -1;
    }
    std::string_view n(name, strnlen(name, VORN_VIR_CONV_NAME_LEN));
    size_t second = 0, last = 0;
    if (n.size() >= VORN_VIR_CONV_NAME_LEN || !mappedParts(n, &second, &last)) {
        VORN_LOG_ERR("VORN_VIR: reversion table failed ackTable:%s.", name);
        return -1;
    }
    // out must not overlap name, as it is cleared before name is copied. The clearing also
    // supplies the terminator: T_1_20_7 has second at 3 and gives T_1.
    memset(out, 0, VORN_VIR_CONV_NAME_LEN);
    memcpy(out, name, second);
    return 0;
}

s32 getVirDbIdFromTableName(const char *name, s32 *virDbId)
{
    std::string_view n(name != nullptr ? name : "", name != nullptr ? strnlen(name, VORN_VIR_CONV_NAME_LEN) : 0);
    size_t second = 0, last = 0;
    if (!mappedParts(n, &second, &last)) {
        VORN_LOG_ERR("VORN_VIR: reversion dbId %s failed.", name != nullptr ? name : "");
        return -1;
    }
    // A field of 1000 stands for id -1000, provided it passes the lower bound. For a number too
    // long for it strtoll returns the largest long long, which the upper bound rejects; that bound
    // also makes the negated value fit an s32.
    long long id = strtoll(std::string(n.substr(second + 1, last - second - 1)).c_str(), nullptr, 10);
    // Only the ids of virtual databases are ever mapped into a name.
    if (id < -(long long)VORN_VIR_DB_ID_FIRST || id > 0x7fffffffLL) {
        VORN_LOG_ERR("VORN_VIR: reversion dbId %s failed.", name);
        return -1;
    }
    *virDbId = (s32)-id;
    VORN_LOG_DBG("VORN_VIR: reversion tableName %s dbId %d success.", name, *virDbId);
    return 0;
}

s32 expressionConversion(char *out, const char *expr, s32 virDbId, u32 sn, const char *dbType)
{
    if (out == nullptr || expr == nullptr) {
        return -1;
    }
    ExprRewriter rewriter(expr, virDbId, sn, dbType);
    if (!rewriter.run()) {
        return -1;
    }
    // The comparison is >= because the copy adds a terminator. out is not written before this
    // point, so a failure leaves it as it was.
    if (rewriter.result().size() >= VORN_VIR_EXPR_LEN) {
        VORN_LOG_WARN("VORN_VIR: condition of virdb %d does not fit %u bytes once converted.", virDbId,
                      VORN_VIR_EXPR_LEN);
        return -1;
    }
    memcpy(out, rewriter.result().c_str(), rewriter.result().size() + 1);
    VORN_LOG_DBG("VORN_VIR:src expression:%s after convert des expression:%s.", expr, out);
    return 0;
}
