// enk: the manager program of the ensemble smoother.
#include "engine/engine.h"

int main(int argc, char** argv) { return enk::enk_main(argc, argv); }
