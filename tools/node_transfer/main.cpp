// The stand-in of a node's file transfer, installed as its os_put_file.sh
// and os_get_file.sh: address source-path destination-directory count.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/node_transfer/node_transfer.h"

namespace {

void printUsage(FILE *out)
{
    fputs("usage: node_transfer ADDRESS SOURCE DESTINATION_DIR COUNT\n"
          "copies SOURCE into DESTINATION_DIR between node roots; installed as a node's\n"
          "os_put_file.sh (SOURCE on this node, DESTINATION_DIR on ADDRESS's) and\n"
          "os_get_file.sh (the other way); exit status 0 copied, 1 not copied, 2 bad arguments\n",
          out);
}

}  // namespace

int main(int argc, char **argv)
{
    // None of the words of a transfer starts with '-' (an address, two
    // absolute paths and a count): such a word is an option, and only the
    // usage's own is known. Neither records a call nor copies anything.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            printUsage(stdout);
            return 0;
        }
        if (argv[i][0] == '-') {
            fprintf(stderr, "node_transfer: unknown option %s\n", argv[i]);
            printUsage(stderr);
            return 2;
        }
    }
    char cwd[4096] = {0};
    const char *stubDir = getenv("VORN_STUB_DIR");
    const char *name = getenv("VORN_STUB_NAME");
    node_transfer::Place place =
        node_transfer::placeOf(argv[0], getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "", stubDir ? stubDir : "",
                               name ? name : "");
    return node_transfer::runTransfer(place, std::vector<std::string>(argv + 1, argv + argc));
}
