/*
 * Builds and runs the naive kernel from source held here, and wraps CLBlast's Dgemm; both time
 * their work between two markers on the session's queue. OpenClNaive compiles the kernel once for
 * the session's device and keeps the program and the kernel. Each multiply sets the kernel's six
 * arguments, drains the queue and measures only the launch. clblast_multiply maps CLBlast's status
 * codes onto the program's exit statuses. Both take buffers the session has already made and
 * filled, and leave the results on the device for the caller to read.
 */
#include "device/opencl_products.hpp"

#include <clblast.h>

#include <string>

#include "run.hpp"

namespace {
// No contraction, no -cl-mad-enable, no fast-math option: each product is
// rounded, then added, as on the CPU. The sum starts from C, as the CPU
// loop's does.
constexpr const char* kNaiveSource = R"CL(
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#pragma OPENCL FP_CONTRACT OFF
__kernel void naive_multiply(__global const double* A, __global const double* B,
                             const int m, const int k, const int n, __global double* C) {
  const long j = get_global_id(0);
  const long i = get_global_id(1);
  if (i >= m || j >= n) {
    return;
  }
  double sum = C[i * n + j];
  for (long p = 0; p < k; ++p) {
    const double product = A[i * k + p] * B[p * n + j];
    sum = sum + product;
  }
  C[i * n + j] = sum;
}
)CL";

// The first line of the build log, or the error number where it is empty.
std::string build_log_line(cl_program program, cl_device_id device, cl_int status) {
  // A failed or empty size query leaves size at 0, and the log stays empty.
  std::size_t size = 0;
  clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
  std::string log(size, '\0');
  if (size > 0) {
    clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
  }
  log = text_before_nul(log);
  // Leading blanks and blank lines are skipped, and the line ends at the first CR or LF. A log of
  // only whitespace gives "OpenCL error N" instead.
  const std::size_t start = log.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) {
    return "OpenCL error " + std::to_string(status);
  }
  const std::size_t end = log.find_first_of("\r\n", start);
  return log.substr(start, end == std::string::npos ? std::string::npos : end - start);
}
}  // namespace

OpenClNaive::OpenClNaive(OpenClSession& session) : session_(session) {
  cl_int status = CL_SUCCESS;
  const char* source = kNaiveSource;
  // The source is one NUL-terminated string, so no lengths array is passed.
  program_.reset(clCreateProgramWithSource(session.context(), 1, &source, nullptr, &status));
  check_cl(status, "creating the naive kernel");
  cl_device_id device = session.device().id;
  // The build targets only the session's device. A failure bypasses check_cl so that the error
  // carries the log's first line and kExitDeviceCode.
  status = clBuildProgram(program_.get(), 1, &device, "", nullptr, nullptr);
  if (status != CL_SUCCESS) {
    throw DeviceError(kExitDeviceCode, "the naive kernel failed to build: " +
                                           build_log_line(program_.get(), device, status));
  }
  // This name must match the __kernel function in kNaiveSource.
  kernel_.reset(clCreateKernel(program_.get(), "naive_multiply", &status));
  check_cl(status, "creating the naive kernel");
}

double OpenClNaive::multiply(cl_mem A, cl_mem B, std::int32_t m, std::int32_t k, std::int32_t n,
                             cl_mem C) {
  // A launch of no work-items is an error: an empty product changes nothing.
  if (m <= 0 || k <= 0 || n <= 0) {
    return 0.0;
  }
  cl_kernel kernel = kernel_.get();
  // Argument indices follow the kernel's parameters: A and B at 0 and 1, then m, k and n as 32-bit
  // ints at 2 to 4, then C at 5. Arguments stay set on the kernel, so each call sets all six.
  check_cl(clSetKernelArg(kernel, 0, sizeof(cl_mem), &A), "setting the naive kernel's inputs");
  check_cl(clSetKernelArg(kernel, 1, sizeof(cl_mem), &B), "setting the naive kernel's inputs");
  const cl_int dims[] = {m, k, n};
  for (cl_uint i = 0; i < 3; ++i) {
    check_cl(clSetKernelArg(kernel, 2 + i, sizeof(cl_int), &dims[i]),
             "setting the naive kernel's inputs");
  }
  check_cl(clSetKernelArg(kernel, 5, sizeof(cl_mem), &C), "setting the naive kernel's inputs");
  // Dimension 0 is the column j and dimension 1 the row i, as the kernel reads them, so m = 2 and
  // n = 3 launch 3 x 2 work-items. No local size is given, so the implementation picks it.
  const std::size_t global[] = {static_cast<std::size_t>(n), static_cast<std::size_t>(m)};
  // Draining first leaves the uploads and the zero fill done before the first marker, so only the
  // kernel falls between the markers.
  session_.finish();
  const ClEvent before = session_.marker();
  check_cl(clEnqueueNDRangeKernel(session_.queue(), kernel, 2, nullptr, global, nullptr, 0, nullptr,
                                  nullptr),
           "running the naive kernel");
  const ClEvent after = session_.marker();
  return device_span_ms(before.get(), after.get());
}

double clblast_multiply(OpenClSession& session, cl_mem A, cl_mem B, std::int32_t m, std::int32_t k,
                        std::int32_t n, cl_mem C) {
  session.finish();
  const ClEvent before = session.marker();
  cl_command_queue queue = session.queue();
  // Row-major with no transposes, so the leading dimensions are k for A and n for B and C, with
  // offsets 0. Alpha is 1 and beta 0, so C's prior contents do not enter the result. No event is
  // asked for, because the later marker covers whatever CLBlast enqueued.
  const clblast::StatusCode status = clblast::Gemm<double>(
      clblast::Layout::kRowMajor, clblast::Transpose::kNo, clblast::Transpose::kNo,
      static_cast<std::size_t>(m), static_cast<std::size_t>(n), static_cast<std::size_t>(k), 1.0, A,
      0, static_cast<std::size_t>(k), B, 0, static_cast<std::size_t>(n), 0.0, C, 0,
      static_cast<std::size_t>(n), &queue, nullptr);
  if (status != clblast::StatusCode::kSuccess) {
    // Allocation failures map to kExitNoMemory, kernel build failures to kExitDeviceCode, and
    // every other status to kExitUnexpected.
    const int code = static_cast<int>(status);
    const bool memory = status == clblast::StatusCode::kTempBufferAllocFailure ||
                        status == clblast::StatusCode::kOpenCLOutOfResources ||
                        status == clblast::StatusCode::kOpenCLOutOfHostMemory;
    const bool build = status == clblast::StatusCode::kOpenCLBuildProgramFailure ||
                       status == clblast::StatusCode::kOpenCLCompilerNotAvailable;
    throw DeviceError(memory  ? kExitNoMemory
                      : build ? kExitDeviceCode
                              : kExitUnexpected,
                      "CLBlast's Dgemm failed: status " + std::to_string(code) +
                          (build ? " (its kernels failed to build)" : ""));
  }
  // Enqueued after Gemm returns, this marker ends after all of Gemm's commands.
  const ClEvent after = session.marker();
  return device_span_ms(before.get(), after.get());
}

std::string clblast_version() {
  // Built from the header's macros at compile time, so it names the CLBlast the program was
  // compiled against.
  return std::to_string(CLBLAST_VERSION_MAJOR) + "." + std::to_string(CLBLAST_VERSION_MINOR) + "." +
         std::to_string(CLBLAST_VERSION_PATCH);
}
