// Full-frame readout of the KindCorvaB imaging CCD.
#include <benchmark/benchmark.h>

#include "readout_traffic.h"

BENCHMARK_MAIN();
