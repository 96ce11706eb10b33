// Safe writing of SQL text.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "server/storage/sql/sql_builders.h"
#include "server/storage/storage_log.h"

// The result includes the outer quotes. A quote inside is doubled, so a"b becomes "a""b"; null
// gives an empty pair of quotes.
std::string sqlIdent(const char *name)
{
    std::string out = "\"";
    for (const char *c = name; c != nullptr && *c != '\0'; ++c) {
        out += *c;
        if (*c == '"') {
            out += '"';
        }
    }
    return out + "\"";
}

// The caller writes the surrounding single quotes itself. For example, it's becomes it''s, and
// null becomes empty.
std::string sqlLiteral(const char *text)
{
    std::string out;
    for (const char *c = text; c != nullptr && *c != '\0'; ++c) {
        out += *c;
        if (*c == '\'') {
            out += '\'';
        }
    }
    return out;
}

s32 sqlText(SqlExec *exec, SqlExecContext *context, const char *format, ...)
{
    exec->conn = context->conn;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(exec->sql, VORN_SQL_TEXT_LEN, format, args);
    va_end(args);
    // vsnprintf returns the full length without the terminator, so n equal to the limit is already
    // cut. The buffer is emptied so that half a statement cannot run.
    if (n < 0 || (u32)n >= VORN_SQL_TEXT_LEN) {
        exec->sql[0] = '\0';
        VORN_LOG_WARN("VORN server create sql fail, sql string is too long.");
        return -1;
    }
    return 0;
}

// A single piece that is too long leaves text unchanged, whereas a total that grows too long keeps
// the new piece and still returns -1.
s32 sqlAppend(std::string *text, const char *format, ...)
{
    char buffer[VORN_SQL_TEXT_LEN];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0 || (u32)n >= sizeof(buffer)) {
        return -1;
    }
    text->append(buffer, (size_t)n);
    return text->size() < VORN_SQL_TEXT_LEN ? 0 : -1;
}

s32 sqlTakeText(SqlExec *exec, SqlExecContext *context, const std::string &text)
{
    exec->conn = context->conn;
    if (text.size() >= VORN_SQL_TEXT_LEN) {
        exec->sql[0] = '\0';
        VORN_LOG_WARN("VORN server create sql fail, sql string is too long.");
        return -1;
    }
    // The extra byte copies the terminator.
    memcpy(exec->sql, text.c_str(), text.size() + 1);
    return 0;
}
