// The run with any exception that escapes it turned into one line, for
// every program, whichever run it links.
#include <exception>

#include "report.hpp"
#include "run.hpp"

int run_benchmark_guarded(SeedSource seed_source, std::FILE* out, std::FILE* err) {
  try {
    return run_benchmark(seed_source, out, err);
  } catch (const std::exception& e) {
    print_error(err, "unexpected error", e.what());
  } catch (...) {
    print_error(err, "unexpected error");
  }
  return kExitUnexpected;
}
