/*
 * Makes and reports on the matrices that every program's run shares. make_inputs must come before
 * any multiply: it checks the memory limits, allocates all four matrices zero-filled, then fills A
 * and B from one seed. write_report reads the two products afterwards, prints the times and their
 * difference, and turns a failed flush into its own exit status.
 */
#include "run_steps.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <random>

#include "kernels/kernels.hpp"
#include "memory_check.hpp"
#include "problem.hpp"
#include "report.hpp"
#include "run.hpp"

namespace {
// Widened before multiplying so the product of the dimensions cannot overflow int.
constexpr std::int64_t kElementsA = std::int64_t{M} * K;
constexpr std::int64_t kElementsB = std::int64_t{K} * N;
constexpr std::int64_t kElementsC = std::int64_t{M} * N;
// Zero-filled at exactly `count` elements.
std::vector<double> zero_matrix(std::int64_t count) {
  return std::vector<double>(static_cast<std::size_t>(count), 0.0);
}
}  // namespace

int make_inputs(SeedSource seed_source, const MultiplyMemory& library, Matrices& matrices,
                std::FILE* err) {
  // The limits are checked before any allocation, so a run that cannot fit is refused with its
  // amounts rather than left to fail partway.
  if (!memory_limits_allow_run(library, err)) {
    return kExitNoMemory;
  }
  try {
    matrices.A = zero_matrix(kElementsA);
    matrices.B = zero_matrix(kElementsB);
    matrices.C_blas = zero_matrix(kElementsC);
    matrices.C_simple = zero_matrix(kElementsC);
  } catch (const std::bad_alloc&) {
    print_error(err, "out of memory", kMatrixBytesText);
    return kExitNoMemory;
  }

  std::uint32_t seed = 0;
  try {
    // The seed is drawn only once memory is known to suffice, so each failure keeps its own exit
    // status.
    seed = seed_source();
  } catch (const std::exception& e) {
    print_error(err, "no random seed: the nondeterministic source failed", e.what());
    return kExitNoSeed;
  }
  // One generator fills A and then B, so a given seed always gives the same pair.
  std::mt19937 generator(seed);
  fill_uniform(generator, matrices.A.data(), static_cast<std::int32_t>(kElementsA));
  fill_uniform(generator, matrices.B.data(), static_cast<std::int32_t>(kElementsB));
  return kExitOk;
}

int write_report(std::FILE* out, std::FILE* err, double simple_ms, double blas_ms,
                 const Matrices& matrices) {
  print_times(out, simple_ms, blas_ms);
  const double diff = abs_diff_sum(matrices.C_blas.data(), matrices.C_simple.data(),
                                   static_cast<std::int32_t>(kElementsC));
  print_diff(out, diff);

  // A report lost to a full disk or a broken pipe must not pass for success.
  errno = 0;
  const bool flushed = std::fflush(out) == 0;
  // errno is copied straight after fflush, since ferror and print_error may change it.
  const int flush_errno = errno;
  if (!flushed || std::ferror(out) != 0) {
    print_error(err, "cannot write the report to standard output",
                flush_errno != 0 ? std::strerror(flush_errno) : "write error");
    return kExitReportLost;
  }
  return kExitOk;
}
