// Writes a generated run folder for timing the replay: a ring of recorded
// ships, two servers and one split. Usage: veltra_synthetic_run FOLDER
// [PLAYERS [SECONDS]]; then Veltra --replay FOLDER.
#include "tests/Support/SyntheticRun.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [PLAYERS [SECONDS]]\n", argv[0]);
        return 1;
    }
    testsupport::SyntheticRun run;
    if (argc > 2) run.players = std::atoi(argv[2]);
    if (argc > 3) run.seconds = std::atoi(argv[3]);
    if (run.players < 1 || run.players > 100000 || run.seconds < 1 || run.seconds > 3600) {
        std::fprintf(stderr, "players must be 1-100000 and seconds 1-3600\n");
        return 1;
    }
    // A ring long enough that the ships do not overlap.
    run.radius = std::max(40.0f, static_cast<float>(run.players) * 0.8f);
    if (!run.write(argv[1])) {
        std::fprintf(stderr, "cannot write the run into %s\n", argv[1]);
        return 1;
    }
    std::printf("%d players, %d s in %s\n", run.players, run.seconds, argv[1]);
    return 0;
}
