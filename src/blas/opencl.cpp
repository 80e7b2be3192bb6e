// CLBlast on an OpenCL device, for matmul-bench-opencl's tools: the
// library product with the matrices moved to the device and back. The
// program's own run (device/opencl_run.cpp) times both products on the
// device instead.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "blas/library.hpp"
#include "device/opencl.hpp"
#include "device/opencl_products.hpp"
#include "problem.hpp"

void library_multiply(const double* A, const double* B, std::int32_t m, std::int32_t k,
                      std::int32_t n, double* C) {
  OpenClSession& session = chosen_opencl_session();
  const ClBuffer a = session.buffer(std::int64_t{m} * k, A);
  const ClBuffer b = session.buffer(std::int64_t{k} * n, B);
  const ClBuffer c = session.buffer(std::int64_t{m} * n);
  clblast_multiply(session, a.get(), b.get(), m, k, n, c.get());
  session.read(c.get(), std::int64_t{m} * n, C);
}

const char* library_name() {
  return "CLBlast";
}
std::string library_version() {
  return clblast_version();
}
// The platform and the device's OpenCL version.
std::string library_config() {
  const OpenClDeviceFacts& device = chosen_opencl_session().device();
  return device.platform + ", " + device.version;
}
// The device it runs on stands where a CPU library names its kernels.
std::string library_kernels() {
  return chosen_opencl_session().device().name;
}
const char* library_kernel_variable() {
  return kOpenClDeviceVariable;
}
// The devices by number, as the variable takes them.
std::string library_kernel_choices() {
  std::string choices;
  const std::vector<OpenClDeviceFacts> devices = opencl_devices();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    choices += (i == 0 ? "" : ", ") + std::to_string(i) + " " + devices[i].name +
               (devices[i].fp64 ? "" : " (no FP64)");
  }
  return choices;
}
// The device's compute units; nothing here sets them.
int library_threads() {
  return static_cast<int>(chosen_opencl_session().device().compute_units);
}
const char* library_thread_variables() {
  return "";
}
void library_use_one_thread() {}

// On a CPU device (PoCL) the device's buffers are the process's memory:
// the matrices once more, and CLBlast's padded copies of them. Its
// compiler (LLVM) and a worker thread per CPU come on top: PoCL 3.1 on 2
// CPUs needed 887,500 KiB of address space for the whole run; below that
// it crashed rather than fail a call. A GPU's buffers are not the
// host's, but its driver maps some of the host's. Checked against a real
// run by a test; generous.
MultiplyMemory library_memory() {
  MultiplyMemory memory;
  memory.threads = 1;
  const auto cpus = static_cast<std::int64_t>(std::max(1U, std::thread::hardware_concurrency()));
  memory.call_mapped_bytes =
      2 * kMatrixBytes + (std::int64_t{640} << 20) + cpus * (std::int64_t{16} << 20);
  memory.resident_bytes = 2 * kMatrixBytes + (std::int64_t{128} << 20);
  return memory;
}

std::vector<std::pair<std::string, std::string>> library_device_facts() {
  OpenClSession& session = chosen_opencl_session();
  const OpenClDeviceFacts& device = session.device();
  // One upload of A and B and one download of C, as the run makes them.
  constexpr std::int64_t kIn = std::int64_t{M} * K + std::int64_t{K} * N;
  constexpr std::int64_t kOut = std::int64_t{M} * N;
  std::vector<double> host(static_cast<std::size_t>(kIn), 1.0);
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const ClBuffer in = session.buffer(kIn, host.data());
  session.finish();
  const auto t1 = Clock::now();
  session.read(in.get(), kOut, host.data());
  const auto t2 = Clock::now();
  const auto ms = [](Clock::duration d) {
    return std::to_string(std::chrono::duration<double, std::milli>(d).count());
  };
  return {{"device_name", device.name},
          {"device_platform", device.platform},
          {"device_version", device.version},
          {"device_type", device.gpu ? "GPU" : "not a GPU"},
          {"device_memory_bytes", std::to_string(device.global_memory)},
          {"device_compute_units", std::to_string(device.compute_units)},
          {"device_upload_ms", ms(t1 - t0)},
          {"device_upload_bytes", std::to_string(kIn * 8)},
          {"device_download_ms", ms(t2 - t1)},
          {"device_download_bytes", std::to_string(kOut * 8)}};
}
