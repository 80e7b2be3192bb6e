// The run of matmul-bench-opencl: the same inputs and report as the CPU
// program's, both products on an OpenCL device. Each time is the device's
// own: the inputs are there and every kernel is built (CLBlast's by one
// untimed call) before the clock starts, and the results are read back
// after it stops.
#include <exception>

#include "blas/library.hpp"
#include "device/opencl.hpp"
#include "device/opencl_products.hpp"
#include "report.hpp"
#include "run.hpp"
#include "run_steps.hpp"

namespace {
constexpr std::int64_t kElementsA = std::int64_t{M} * K;
constexpr std::int64_t kElementsB = std::int64_t{K} * N;
constexpr std::int64_t kElementsC = std::int64_t{M} * N;

void multiply_on_device(Matrices& m, double& simple_ms, double& blas_ms) {
  OpenClSession& session = chosen_opencl_session();
  const auto bytes = [](std::int64_t count) {
    return static_cast<std::uint64_t>(count) * sizeof(double);
  };
  const std::string shortfall = opencl_memory_shortfall(
      session.device(),
      {bytes(kElementsA), bytes(kElementsB), bytes(kElementsC), bytes(kElementsC)});
  if (!shortfall.empty()) {
    throw DeviceError(kExitNoMemory, "the OpenCL device " + session.device().name +
                                         " has no room for the matrices: " + shortfall);
  }
  OpenClNaive naive(session);
  const ClBuffer A = session.buffer(kElementsA, m.A.data());
  const ClBuffer B = session.buffer(kElementsB, m.B.data());
  const ClBuffer C_simple = session.buffer(kElementsC);
  const ClBuffer C_blas = session.buffer(kElementsC);
  clblast_multiply(session, A.get(), B.get(), M, K, N, C_blas.get());

  simple_ms = naive.multiply(A.get(), B.get(), M, K, N, C_simple.get());
  blas_ms = clblast_multiply(session, A.get(), B.get(), M, K, N, C_blas.get());

  session.read(C_simple.get(), kElementsC, m.C_simple.data());
  session.read(C_blas.get(), kElementsC, m.C_blas.data());
}
}  // namespace

int run_benchmark(SeedSource seed_source, std::FILE* out, std::FILE* err) {
  Matrices m;
  if (const int status = make_inputs(seed_source, library_memory(), m, err); status != kExitOk) {
    return status;
  }
  double simple_ms = 0.0;
  double blas_ms = 0.0;
  try {
    multiply_on_device(m, simple_ms, blas_ms);
  } catch (const DeviceError& e) {
    print_error(err, e.what());
    return e.status;
  }
  return write_report(out, err, simple_ms, blas_ms, m);
}
