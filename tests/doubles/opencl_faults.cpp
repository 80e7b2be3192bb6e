// A test double, not a fault: OpenCL calls interposed with LD_PRELOAD, so a
// healthy device can be made to look like one that lacks FP64 or memory,
// whose compiler fails, or that computes one wrong bit. Each call goes to
// the real OpenCL library otherwise.
//
//   MMB_OPENCL_FAULT  no-fp64       no device reports FP64
//                     small-memory  every device reports 64 MB of memory
//                     build-fails   every program build fails, with a log
//                     flip-bit      every buffer read back from one device has the
//                                   lowest bit of its first double flipped
//   MMB_OPENCL_FAULT_DEVICE  that device's number, as MATMUL_OPENCL_DEVICE
//                            numbers them (default 0)
#include <CL/cl.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
bool fault(const char* name) {
  const char* chosen = std::getenv("MMB_OPENCL_FAULT");
  return chosen != nullptr && std::strcmp(chosen, name) == 0;
}

template <typename Function>
Function real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Whether `queue` runs on the device the fault is set for.
bool faulty_queue(cl_command_queue queue) {
  const char* text = std::getenv("MMB_OPENCL_FAULT_DEVICE");
  const long wanted = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  cl_device_id device = nullptr;
  clGetCommandQueueInfo(queue, CL_QUEUE_DEVICE, sizeof device, &device, nullptr);
  cl_platform_id platforms[16];
  cl_uint platform_count = 0;
  clGetPlatformIDs(16, platforms, &platform_count);
  long index = 0;
  for (cl_uint p = 0; p < platform_count && p < 16; ++p) {
    cl_device_id devices[64];
    cl_uint count = 0;
    if (clGetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, 64, devices, &count) != CL_SUCCESS) {
      continue;
    }
    for (cl_uint d = 0; d < count && d < 64; ++d, ++index) {
      if (devices[d] == device) {
        return index == wanted;
      }
    }
  }
  return false;
}

constexpr const char* kBuildLog = "error: the test double failed this build\nsecond line";
}  // namespace

extern "C" {

cl_int clGetDeviceInfo(cl_device_id device, cl_device_info what, size_t size, void* value,
                       size_t* size_ret) {
  static const auto next = real<decltype(&clGetDeviceInfo)>("clGetDeviceInfo");
  const cl_int status = next(device, what, size, value, size_ret);
  if (status != CL_SUCCESS || value == nullptr) {
    return status;
  }
  if (what == CL_DEVICE_DOUBLE_FP_CONFIG && fault("no-fp64")) {
    std::memset(value, 0, size);
  }
  if ((what == CL_DEVICE_GLOBAL_MEM_SIZE || what == CL_DEVICE_MAX_MEM_ALLOC_SIZE) &&
      fault("small-memory") && size == sizeof(cl_ulong)) {
    const cl_ulong small = cl_ulong{64} << 20;
    std::memcpy(value, &small, sizeof small);
  }
  return status;
}

cl_int clBuildProgram(cl_program program, cl_uint count, const cl_device_id* devices,
                      const char* options, void(CL_CALLBACK* notify)(cl_program, void*),
                      void* data) {
  static const auto next = real<decltype(&clBuildProgram)>("clBuildProgram");
  if (fault("build-fails")) {
    return CL_BUILD_PROGRAM_FAILURE;
  }
  return next(program, count, devices, options, notify, data);
}

cl_int clGetProgramBuildInfo(cl_program program, cl_device_id device, cl_program_build_info what,
                             size_t size, void* value, size_t* size_ret) {
  static const auto next = real<decltype(&clGetProgramBuildInfo)>("clGetProgramBuildInfo");
  if (fault("build-fails") && what == CL_PROGRAM_BUILD_LOG) {
    const std::size_t needed = std::strlen(kBuildLog) + 1;
    if (size_ret != nullptr) {
      *size_ret = needed;
    }
    if (value != nullptr && size >= needed) {
      std::memcpy(value, kBuildLog, needed);
    }
    return CL_SUCCESS;
  }
  return next(program, device, what, size, value, size_ret);
}

cl_int clEnqueueReadBuffer(cl_command_queue queue, cl_mem buffer, cl_bool blocking, size_t offset,
                           size_t size, void* host, cl_uint waits, const cl_event* wait_list,
                           cl_event* event) {
  static const auto next = real<decltype(&clEnqueueReadBuffer)>("clEnqueueReadBuffer");
  const cl_int status = next(queue, buffer, CL_TRUE, offset, size, host, waits, wait_list, event);
  (void)blocking;  // always blocking, so the flip lands after the data
  if (status == CL_SUCCESS && fault("flip-bit") && size >= sizeof(std::uint64_t) &&
      faulty_queue(queue)) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, host, sizeof bits);
    bits ^= 1U;
    std::memcpy(host, &bits, sizeof bits);
  }
  return status;
}
}
