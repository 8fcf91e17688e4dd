/*
 * Runs the micro benchmarks that the command line's flags select.
 */
#include <benchmark/benchmark.h>

#include "bench/micro/micro_benchmarks.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken its own flags out of argv, so leftovers are errors.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  registerHeadParserBenchmarks();
  registerResponseWriterBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
