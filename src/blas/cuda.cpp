// cuBLAS on a CUDA device, for matmul-bench-cuda's tools: the library
// product with the matrices moved to the device and back. The program's
// own run (device/cuda_run.cpp) times both products on the device.
#include <string>

#include "blas/library.hpp"
#include "device/cuda.hpp"

void library_multiply(const double* A, const double* B, std::int32_t m, std::int32_t k,
                      std::int32_t n, double* C) {
  cuda_library_multiply(A, B, m, k, n, C);
}

const char* library_name() {
  return "cuBLAS";
}
// cuBLAS's own number, as 130000 for 13.0.0.
std::string library_version() {
  const int version = cuda_device().cublas_version;
  return std::to_string(version / 10000) + "." + std::to_string(version / 100 % 100) + "." +
         std::to_string(version % 100);
}
std::string library_config() {
  const int runtime = cuda_device().runtime_version;
  return "CUDA " + std::to_string(runtime / 1000) + "." + std::to_string(runtime % 1000 / 10);
}
// The device stands where a CPU library names its kernels.
std::string library_kernels() {
  const CudaDeviceFacts device = cuda_device();
  return device.name + " (compute " + std::to_string(device.major) + "." +
         std::to_string(device.minor) + ")";
}
const char* library_kernel_variable() {
  return "CUDA_VISIBLE_DEVICES";
}
std::string library_kernel_choices() {
  return "";
}
// The device's multiprocessors; nothing here sets them.
int library_threads() {
  return cuda_device().multiprocessors;
}
const char* library_thread_variables() {
  return "";
}
void library_use_one_thread() {}

// The matrices are in the device's memory; the host keeps its own copies
// (counted by the run) and what CUDA's runtime maps, which is large in
// address space (it reserves for unified addressing), so no address-space
// figure is claimed here beyond a generous one.
MultiplyMemory library_memory() {
  MultiplyMemory memory;
  memory.threads = 1;
  memory.call_mapped_bytes = std::int64_t{1} << 30;
  memory.resident_bytes = std::int64_t{256} << 20;
  return memory;
}

std::vector<std::pair<std::string, std::string>> library_device_facts() {
  const CudaDeviceFacts device = cuda_device();
  return {{"device_name", device.name},
          {"device_platform", "CUDA"},
          {"device_version",
           "compute " + std::to_string(device.major) + "." + std::to_string(device.minor)},
          {"device_type", "GPU"},
          {"device_memory_bytes", std::to_string(device.memory)},
          {"device_compute_units", std::to_string(device.multiprocessors)}};
}
