// The two products on an OpenCL device, over buffers already there: the
// naive kernel and CLBlast's Dgemm, each timed on the device's clock.
#pragma once

#include <cstdint>
#include <string>

#include "device/opencl.hpp"

// The naive kernel, built for the session's device. Throws DeviceError
// (kExitDeviceCode) with the build log's first line when it fails.
class OpenClNaive {
 public:
  explicit OpenClNaive(OpenClSession& session);
  // C = C + A * B, one work-item per element of C, each summing its terms
  // in ascending order with every product rounded before its add: the CPU
  // loop's operations, element by element, so the same bits. Returns the
  // device's milliseconds.
  double multiply(cl_mem A, cl_mem B, std::int32_t m, std::int32_t k, std::int32_t n, cl_mem C);

 private:
  OpenClSession& session_;
  ClProgram program_;
  ClKernel kernel_;
};

// C = A * B by CLBlast's row-major Dgemm. Returns the device's milliseconds
// from before its first command to the end of its last.
double clblast_multiply(OpenClSession& session, cl_mem A, cl_mem B, std::int32_t m, std::int32_t k,
                        std::int32_t n, cl_mem C);

// CLBlast's version, from its header.
std::string clblast_version();
