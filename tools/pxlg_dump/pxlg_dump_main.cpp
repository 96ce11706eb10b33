// pxlg_dump [-v] [--] FILE...: prints consensus log files and epoch files;
// exits 1 when one is damaged, 2 when one cannot be read or the command line
// is wrong.
#include <cstring>

#include "tools/pxlg_dump/pxlg_dump.h"

namespace {

const char kUsage[] = "usage: pxlg_dump [-v] [--] FILE...\n";

}  // namespace

int main(int argc, char **argv)
{
    bool verbose = false;
    bool options = true;  // until "--": a word starting with '-' is an option
    std::vector<const char *> files;
    // The whole command line is read before any file is opened, so a
    // mistyped option is refused rather than taken for a file name (a file
    // whose name starts with '-' comes after "--", or as ./-name).
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (!options || a[0] != '-' || a[1] == '\0') {
            files.push_back(a);
        } else if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            printf("%s"
                   "prints consensus log files (PXLG) and epoch files; -v shows every record.\n"
                   "exit status: 0 all sound, 1 one is damaged, 2 one cannot be read\n",
                   kUsage);
            return 0;
        } else if (strcmp(a, "-v") == 0) {
            verbose = true;
        } else if (strcmp(a, "--") == 0) {
            options = false;
        } else {
            fprintf(stderr, "pxlg_dump: unknown option %s\n%s", a, kUsage);
            return 2;
        }
    }
    if (files.empty()) {
        fputs(kUsage, stderr);
        return 2;
    }
    int worst = 0;
    for (const char *f : files) {
        int r = pxlg_dump::dumpFile(f, verbose, stdout);
        worst = r > worst ? r : worst;
    }
    return worst;
}
