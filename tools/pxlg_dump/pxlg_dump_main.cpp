// pxlg_dump [-v] FILE...: prints consensus log files and epoch files; exits 1
// when one is damaged, 2 when one cannot be read.
#include <cstring>

#include "tools/pxlg_dump/pxlg_dump.h"

int main(int argc, char **argv)
{
    bool verbose = false;
    int worst = 0;
    int files = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            printf("usage: pxlg_dump [-v] FILE...\n"
                   "prints consensus log files (PXLG) and epoch files; -v shows every record.\n"
                   "exit status: 0 all sound, 1 one is damaged, 2 one cannot be read\n");
            return 0;
        }
        if (strcmp(argv[i], "-v") == 0) {
            verbose = true;
            continue;
        }
        int r = pxlg_dump::dumpFile(argv[i], verbose, stdout);
        worst = r > worst ? r : worst;
        files++;
    }
    if (files == 0) {
        fprintf(stderr, "usage: pxlg_dump [-v] FILE...\n");
        return 2;
    }
    return worst;
}
