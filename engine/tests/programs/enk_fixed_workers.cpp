// enk for the tests that compare numbers of workers: the upgrade runs on
// exactly ENK_TEST_WORKERS workers (a whole number of at least 1), however
// many CPUs the machine has, and the number used is written to standard
// error at the end ("workers: N"), so that the test sees what it compared.
// Nothing else differs.
#include <cstdio>
#include <cstdlib>

#include "engine/engine.h"
#include "engine/workers.h"

int main(int argc, char** argv) {
    const char* value = std::getenv("ENK_TEST_WORKERS");
    const int workers = value != nullptr ? std::atoi(value) : 0;
    if (workers < 1) {
        std::fputs("enk_fixed_workers: set ENK_TEST_WORKERS to the number of workers\n", stderr);
        return 2;
    }
    enk::force_worker_count(workers);
    const int status = enk::enk_main(argc, argv);
    std::fprintf(stderr, "workers: %d\n", enk::worker_count());
    return status;
}
