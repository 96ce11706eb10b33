// Seed inputs of the consensus fuzz targets: with VORN_FUZZ_SEEDS naming a
// directory, a target first writes valid encodings there, to start a corpus
// from. Unset, no seeds are written. Set but empty, it is refused: the seeds
// would otherwise land in the root directory.
#ifndef VORN_BALLOT_PAXOS_FUZZ_SEEDS_H
#define VORN_BALLOT_PAXOS_FUZZ_SEEDS_H

#include <stdio.h>
#include <stdlib.h>

// The seed directory, or nullptr for none; an empty value ends the program.
inline const char *paxosFuzzSeedDir()
{
    const char *dir = getenv("VORN_FUZZ_SEEDS");
    if (dir != nullptr && dir[0] == '\0') {
        fprintf(stderr, "VORN_FUZZ_SEEDS is empty: set it to the directory for the seed inputs, or unset it\n");
        exit(2);
    }
    return dir;
}

#endif
