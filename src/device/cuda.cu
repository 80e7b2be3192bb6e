#include <cublas_v2.h>
#include <cuda_runtime.h>

#include <string>

#include "device/cuda.hpp"
#include "run.hpp"

namespace {
void check(cudaError_t status, const char* what) {
  if (status == cudaSuccess) {
    return;
  }
  const bool memory = status == cudaErrorMemoryAllocation;
  throw DeviceError(memory ? kExitNoMemory : kExitUnexpected,
                    std::string(what) + ": " + cudaGetErrorString(status));
}

void check(cublasStatus_t status, const char* what) {
  if (status == CUBLAS_STATUS_SUCCESS) {
    return;
  }
  const bool memory = status == CUBLAS_STATUS_ALLOC_FAILED;
  throw DeviceError(memory ? kExitNoMemory : kExitUnexpected,
                    std::string(what) + ": cuBLAS status " + std::to_string(status));
}

// Explicitly rounded multiply and add: no contraction, whatever -fmad says.
__global__ void naive_multiply(const double* A, const double* B, int m, int k, int n, double* C) {
  const long j = static_cast<long>(blockIdx.x) * blockDim.x + threadIdx.x;
  const long i = static_cast<long>(blockIdx.y) * blockDim.y + threadIdx.y;
  if (i >= m || j >= n) {
    return;
  }
  double sum = C[i * n + j];
  for (long p = 0; p < k; ++p) {
    sum = __dadd_rn(sum, __dmul_rn(A[i * k + p], B[p * n + j]));
  }
  C[i * n + j] = sum;
}

// Device memory freed with its owner.
struct DeviceArray {
  explicit DeviceArray(std::size_t count) {
    check(cudaMalloc(reinterpret_cast<void**>(&data), count * sizeof(double)),
          "allocating device memory");
  }
  ~DeviceArray() {
    cudaFree(data);
  }
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  double* data = nullptr;
};

struct Blas {
  Blas() {
    check(cublasCreate(&handle), "starting cuBLAS");
  }
  ~Blas() {
    cublasDestroy(handle);
  }
  Blas(const Blas&) = delete;
  Blas& operator=(const Blas&) = delete;
  cublasHandle_t handle = nullptr;
};

struct Event {
  Event() {
    check(cudaEventCreate(&event), "creating an event");
  }
  ~Event() {
    cudaEventDestroy(event);
  }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  cudaEvent_t event = nullptr;
};

double elapsed(const Event& start, const Event& stop) {
  check(cudaEventSynchronize(stop.event), "waiting for the device");
  float ms = 0.0F;
  check(cudaEventElapsedTime(&ms, start.event, stop.event), "reading the device's clock");
  return ms;
}

// Row-major C = A * B is column-major C^T = B^T * A^T: the same arrays,
// no copy, B first.
void row_major_dgemm(const Blas& blas, const double* A, const double* B, int m, int k, int n,
                     double* C) {
  const double one = 1.0;
  const double zero = 0.0;
  check(cublasDgemm(blas.handle, CUBLAS_OP_N, CUBLAS_OP_N, n, m, k, &one, B, n, A, k, &zero, C, n),
        "cublasDgemm");
}

std::size_t count(std::int32_t rows, std::int32_t columns) {
  return static_cast<std::size_t>(rows) * static_cast<std::size_t>(columns);
}
}  // namespace

CudaDeviceFacts cuda_device() {
  int devices = 0;
  const cudaError_t status = cudaGetDeviceCount(&devices);
  if (status != cudaSuccess || devices == 0) {
    throw DeviceError(kExitNoDevice,
                      std::string("no CUDA device: ") +
                          (status != cudaSuccess ? cudaGetErrorString(status) : "none found"));
  }
  cudaDeviceProp properties{};
  check(cudaGetDeviceProperties(&properties, 0), "reading the device");
  CudaDeviceFacts facts;
  facts.name = properties.name;
  facts.major = properties.major;
  facts.minor = properties.minor;
  facts.memory = properties.totalGlobalMem;
  facts.multiprocessors = properties.multiProcessorCount;
  cudaRuntimeGetVersion(&facts.runtime_version);
  int major = 0;
  int minor = 0;
  int patch = 0;
  cublasGetProperty(MAJOR_VERSION, &major);
  cublasGetProperty(MINOR_VERSION, &minor);
  cublasGetProperty(PATCH_LEVEL, &patch);
  facts.cublas_version = major * 10000 + minor * 100 + patch;
  return facts;
}

CudaTimes cuda_products(const double* A, const double* B, std::int32_t m, std::int32_t k,
                        std::int32_t n, double* C_simple, double* C_blas) {
  cuda_device();
  DeviceArray a(count(m, k));
  DeviceArray b(count(k, n));
  DeviceArray c_simple(count(m, n));
  DeviceArray c_blas(count(m, n));
  check(cudaMemcpy(a.data, A, count(m, k) * sizeof(double), cudaMemcpyHostToDevice), "upload");
  check(cudaMemcpy(b.data, B, count(k, n) * sizeof(double), cudaMemcpyHostToDevice), "upload");
  check(cudaMemcpy(c_simple.data, C_simple, count(m, n) * sizeof(double), cudaMemcpyHostToDevice),
        "upload");
  Blas blas;
  row_major_dgemm(blas, a.data, b.data, m, k, n, c_blas.data);  // untimed: cuBLAS's set-up
  check(cudaDeviceSynchronize(), "waiting for the device");

  CudaTimes times;
  Event start;
  Event middle;
  Event stop;
  const dim3 block(16, 16);
  const dim3 grid((static_cast<unsigned>(n) + block.x - 1) / block.x,
                  (static_cast<unsigned>(m) + block.y - 1) / block.y);
  check(cudaEventRecord(start.event), "timing on the device");
  if (m > 0 && k > 0 && n > 0) {
    naive_multiply<<<grid, block>>>(a.data, b.data, m, k, n, c_simple.data);
    check(cudaGetLastError(), "the naive kernel");
  }
  check(cudaEventRecord(middle.event), "timing on the device");
  row_major_dgemm(blas, a.data, b.data, m, k, n, c_blas.data);
  check(cudaEventRecord(stop.event), "timing on the device");
  times.simple_ms = elapsed(start, middle);
  times.blas_ms = elapsed(middle, stop);

  check(cudaMemcpy(C_simple, c_simple.data, count(m, n) * sizeof(double), cudaMemcpyDeviceToHost),
        "download");
  check(cudaMemcpy(C_blas, c_blas.data, count(m, n) * sizeof(double), cudaMemcpyDeviceToHost),
        "download");
  return times;
}

void cuda_library_multiply(const double* A, const double* B, std::int32_t m, std::int32_t k,
                           std::int32_t n, double* C) {
  cuda_device();
  DeviceArray a(count(m, k));
  DeviceArray b(count(k, n));
  DeviceArray c(count(m, n));
  check(cudaMemcpy(a.data, A, count(m, k) * sizeof(double), cudaMemcpyHostToDevice), "upload");
  check(cudaMemcpy(b.data, B, count(k, n) * sizeof(double), cudaMemcpyHostToDevice), "upload");
  Blas blas;
  row_major_dgemm(blas, a.data, b.data, m, k, n, c.data);
  check(cudaMemcpy(C, c.data, count(m, n) * sizeof(double), cudaMemcpyDeviceToHost), "download");
}
