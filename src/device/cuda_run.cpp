// The run of matmul-bench-cuda: the same inputs and report as the CPU
// program's, both products on a CUDA device, each timed on the device
// (device/cuda.cu).
#include "blas/library.hpp"
#include "device/cuda.hpp"
#include "report.hpp"
#include "run.hpp"
#include "run_steps.hpp"

int run_benchmark(SeedSource seed_source, std::FILE* out, std::FILE* err) {
  // Without a device there is nothing to run: say so before any work.
  try {
    cuda_device();
  } catch (const DeviceError& e) {
    print_error(err, e.what());
    return e.status;
  }
  Matrices m;
  if (const int status = make_inputs(seed_source, library_memory(), m, err); status != kExitOk) {
    return status;
  }
  CudaTimes times;
  try {
    times = cuda_products(m.A.data(), m.B.data(), M, K, N, m.C_simple.data(), m.C_blas.data());
  } catch (const DeviceError& e) {
    print_error(err, e.what());
    return e.status;
  }
  return write_report(out, err, times.simple_ms, times.blas_ms, m);
}
