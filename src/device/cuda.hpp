// Both products on a CUDA device, behind plain C++ types so that only
// device/cuda.cu needs the CUDA compiler. Every failure is a DeviceError.
#pragma once

#include <cstdint>
#include <string>

#include "device/device_error.hpp"

struct CudaDeviceFacts {
  std::string name;
  int major = 0;  // compute capability
  int minor = 0;
  std::uint64_t memory = 0;
  int multiprocessors = 0;
  int runtime_version = 0;  // CUDA's, as 13000 for 13.0
  int cublas_version = 0;   // cuBLAS's, as 130000
};

// Device 0, or the one CUDA_VISIBLE_DEVICES leaves first. Throws
// DeviceError(kExitNoDevice) "no CUDA device: why" when there is none.
CudaDeviceFacts cuda_device();

struct CudaTimes {
  double simple_ms = 0.0;
  double blas_ms = 0.0;
};

// C_simple = C_simple + A * B by the naive kernel (one thread per element,
// ascending p, every product rounded before its add), then C_blas = A * B
// by cuBLAS, on row-major host arrays. The inputs are on the device and
// cuBLAS has run once before either clock starts; the results come back
// after. Each time is the device's, from CUDA events.
CudaTimes cuda_products(const double* A, const double* B, std::int32_t m, std::int32_t k,
                        std::int32_t n, double* C_simple, double* C_blas);

// C = A * B by cuBLAS alone, with the moves to and from the device.
void cuda_library_multiply(const double* A, const double* B, std::int32_t m, std::int32_t k,
                           std::int32_t n, double* C);
