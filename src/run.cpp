/*
 * Runs the benchmark once: the inputs are made and checked first, then the naive multiply and the
 * library's are timed back to back on the same A and B, between three counter readings, and the
 * report compares their products.
 */
#include "run.hpp"

#include "blas/library.hpp"
#include "kernels/kernels.hpp"
#include "platform/platform.hpp"
#include "report.hpp"
#include "run_steps.hpp"

int run_benchmark(SeedSource seed_source, std::FILE* out, std::FILE* err) {
  Matrices m;
  if (const int status = make_inputs(seed_source, library_memory(), m, err); status != kExitOk) {
    return status;
  }

  const std::int64_t frequency = counter_frequency();
  const std::int64_t t0 = counter_ticks();
  simple_multiply(m.A.data(), m.B.data(), M, K, N, m.C_simple.data());
  const std::int64_t t1 = counter_ticks();
  library_multiply(m.A.data(), m.B.data(), M, K, N, m.C_blas.data());
  const std::int64_t t2 = counter_ticks();

  return write_report(out, err, elapsed_ms(t0, t1, frequency), elapsed_ms(t1, t2, frequency), m);
}
