// enk for the end-to-end tests of peers that hold a run: the overdue bound
// of a run package never falls below one second instead of a minute, so a
// test does not wait a minute for each held run. Nothing else differs.
#include "engine/engine.h"
#include "runmgr/runmgr.h"

int main(int argc, char** argv) {
    enk::set_overdue_floor_seconds(1.0);
    return enk::enk_main(argc, argv);
}
