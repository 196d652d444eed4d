// copysweep: see sweep.h and the README.
#include "sweep.h"

int main(int argc, char** argv) { return RunSweep(argc, argv, StandardRoutines()); }
