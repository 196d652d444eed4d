#include "catalogue.h"

BenchRegion Region;
