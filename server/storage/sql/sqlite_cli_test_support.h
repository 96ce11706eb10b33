// Tests read database files the way an operator would: through the sqlite3
// command-line tool.
#ifndef VORN_SERVER_STORAGE_SQLITE_CLI_TEST_SUPPORT_H
#define VORN_SERVER_STORAGE_SQLITE_CLI_TEST_SUPPORT_H

#include <stdio.h>

#include <string>

namespace sqlite_cli {

// The standard output of "sqlite3 <args>" (args already quoted for the shell).
inline std::string run(const std::string &args)
{
    std::string out;
    FILE *p = popen(("sqlite3 " + args).c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// Runs statements on a file (created when missing).
inline std::string sql(const std::string &file, const std::string &statements)
{
    return run("'" + file + "' \"" + statements + "\"");
}

// The ".dump" of a file, opened read-only.
inline std::string dump(const std::string &file) { return run("-readonly '" + file + "' .dump"); }

}  // namespace sqlite_cli

#endif
