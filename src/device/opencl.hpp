// One OpenCL device, its context and its profiling queue: the device
// chosen, buffers on it, and the device's own clock for timing. Every
// failure is a DeviceError naming what failed.
#pragma once

#include <CL/cl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "device/device_error.hpp"

// What a device says of itself, as the choice and the reports need it.
struct OpenClDeviceFacts {
  cl_device_id id = nullptr;
  std::string platform;
  std::string name;
  std::string version;  // the device's OpenCL version string
  bool gpu = false;
  bool fp64 = false;
  std::uint64_t global_memory = 0;
  std::uint64_t max_allocation = 0;
  unsigned compute_units = 0;
};

// Every device of every platform, platform by platform, in the order
// clinfo -l lists them. Throws DeviceError when there is no platform.
std::vector<OpenClDeviceFacts> opencl_devices();

// The device to multiply on: the one `selection` names (its number in
// that list, from 0, or a part of its platform's and its own name, in
// any case), else the first GPU with FP64, else the first device with
// FP64. Throws DeviceError when there is none, or the named one has no
// FP64.
OpenClDeviceFacts choose_opencl_device(const std::vector<OpenClDeviceFacts>& devices,
                                       const char* selection);

// The environment variable that holds the selection.
constexpr const char* kOpenClDeviceVariable = "MATMUL_OPENCL_DEVICE";

// Why a device could not hold buffers of these sizes (as a line's detail),
// or "" when it can.
std::string opencl_memory_shortfall(const OpenClDeviceFacts& device,
                                    const std::vector<std::uint64_t>& buffer_bytes);

// OpenCL handles released by their own release function.
template <typename Handle, cl_int (*Release)(Handle)>
struct OpenClReleaser {
  void operator()(Handle handle) const {
    Release(handle);
  }
};
template <typename Handle, cl_int (*Release)(Handle)>
using OpenClHandle =
    std::unique_ptr<std::remove_pointer_t<Handle>, OpenClReleaser<Handle, Release>>;
using ClContext = OpenClHandle<cl_context, clReleaseContext>;
using ClQueue = OpenClHandle<cl_command_queue, clReleaseCommandQueue>;
using ClBuffer = OpenClHandle<cl_mem, clReleaseMemObject>;
using ClProgram = OpenClHandle<cl_program, clReleaseProgram>;
using ClKernel = OpenClHandle<cl_kernel, clReleaseKernel>;
using ClEvent = OpenClHandle<cl_event, clReleaseEvent>;

// OpenCL's text as it ends at its first NUL (its sizes count the NUL).
std::string text_before_nul(std::string text);

// Throws DeviceError(kExitUnexpected) "what: OpenCL error N" unless
// `status` is CL_SUCCESS; allocation failures are kExitNoMemory.
void check_cl(cl_int status, const char* what);

// A context and an in-order queue with profiling on one device.
class OpenClSession {
 public:
  explicit OpenClSession(const OpenClDeviceFacts& device);
  const OpenClDeviceFacts& device() const {
    return device_;
  }
  cl_context context() const {
    return context_.get();
  }
  cl_command_queue queue() const {
    return queue_.get();
  }

  // A buffer of `count` doubles, filled from `host` or with zeros.
  ClBuffer buffer(std::int64_t count, const double* host = nullptr);
  void read(cl_mem buffer, std::int64_t count, double* host);
  // Every command so far done.
  void finish();
  // A marker after every command so far, for timing spans on the device.
  ClEvent marker();

 private:
  OpenClDeviceFacts device_;
  ClContext context_;
  ClQueue queue_;
};

// Milliseconds on the device's clock from the end of `from` to the end of
// `to`: the span of the commands between two markers.
double device_span_ms(cl_event from, cl_event to);

// The session on the device chosen from MATMUL_OPENCL_DEVICE, opened on
// first use and kept for the process. Throws DeviceError.
OpenClSession& chosen_opencl_session();
