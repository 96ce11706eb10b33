// The stand-in of a node's file transfer, installed as its os_put_file.sh
// and os_get_file.sh: address source-path destination-directory count.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/node_transfer/node_transfer.h"

int main(int argc, char **argv)
{
    char cwd[4096] = {0};
    const char *stubDir = getenv("VORN_STUB_DIR");
    const char *name = getenv("VORN_STUB_NAME");
    node_transfer::Place place =
        node_transfer::placeOf(argv[0], getcwd(cwd, sizeof(cwd)) != nullptr ? cwd : "", stubDir ? stubDir : "",
                               name ? name : "");
    return node_transfer::runTransfer(place, std::vector<std::string>(argv + 1, argv + argc));
}
